import { describe, expect, it } from "vitest";
import { fileFromPicked, readFileAsBase64, readTextPreview } from "./fileReading";

describe("readTextPreview", () => {
  it("keeps the first 12 KiB of a text file, trimmed, a cut character replaced", async () => {
    const text = `  ${"汉".repeat(5000)}`;
    const preview = await readTextPreview(new File([text], "long.md"));
    // 12,288 bytes: two spaces, 4,095 whole characters and the first byte of one more.
    expect(preview).toBe(`${"汉".repeat(4095)}\uFFFD`);
  });

  it("gives nothing for NUL and white space only, or for files that are not text", async () => {
    expect(await readTextPreview(new File(["\0\0 \n\0\t"], "empty.txt"))).toBeUndefined();
    expect(await readTextPreview(new File(["%PDF-1.4"], "report.pdf"))).toBeUndefined();
  });

  it("drops NUL characters inside the text", async () => {
    expect(await readTextPreview(new File(["a\0b"], "Makefile"))).toBe("ab");
  });
});

describe("base64 both ways", () => {
  it("reads a file as the base64 of its bytes, which the picker's form turns back into the same file", async () => {
    const original = new File(["汉字\0\n"], "notes.md", { type: "text/markdown" });
    const data = await readFileAsBase64(original);
    expect(data).toBe("5rGJ5a2XAAo=");
    const back = fileFromPicked({ name: "notes.md", media_type: "text/markdown", data });
    expect(back).toMatchObject({ name: "notes.md", type: "text/markdown", size: original.size });
    expect(new Uint8Array(await back.arrayBuffer())).toEqual(new Uint8Array(await original.arrayBuffer()));
  });

  it("takes the picker's media type under either key, else a generic one", () => {
    const types = [{ media_type: "image/png" }, { mediaType: "image/gif" }, {}].map(
      (fields) => fileFromPicked({ name: "a", data: "", ...fields }).type,
    );
    expect(types).toEqual(["image/png", "image/gif", "application/octet-stream"]);
  });

  it("fails in the user's words when the picker's content is not base64", () => {
    expect(() => fileFromPicked({ name: "a.txt", data: "不是base64" })).toThrow("读取附件失败");
  });
});
