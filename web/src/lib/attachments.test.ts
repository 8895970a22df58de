import { describe, expect, it } from "vitest";
import type { ModelEntry } from "../api/types";
import { model } from "../test/catalog";
import { admissionError, attachmentKey, fileExtension, isTextFile, kFileChooserAccept } from "./attachments";
import { kMiB } from "./byteUnits";

const file = (name: string, size = 100, type = "") => ({ name, size, type });
const visionReady: ModelEntry = model({ id: "v", name: "Qwen3.5 4B", supports_image: true, vision_installed: true, installed: true });
const visionMissing: ModelEntry = { ...visionReady, vision_installed: false };
const textOnly: ModelEntry = model({ id: "t", installed: true });

describe("admissionError", () => {
  const five = Array.from({ length: 5 }, (_, index) => file(`a${index}.txt`));
  const cases: { name: string; pending?: ReturnType<typeof file>[]; added: ReturnType<typeof file>[]; model?: ModelEntry; error: string | null }[] = [
    { name: "one more after five", pending: five, added: [file("b.txt")], error: null },
    { name: "two more after five", pending: five, added: [file("b.txt"), file("c.txt")], error: "一次最多添加 6 个附件" },
    { name: "exactly 20 MiB", added: [file("big.pdf", 20 * kMiB)], error: null },
    { name: "one byte over 20 MiB", added: [file("big.pdf", 20 * kMiB + 1)], error: "单个本地文件不能超过 20 MB" },
    {
      name: "41 MiB in all",
      pending: [file("a.pdf", 15 * kMiB), file("b.pdf", 15 * kMiB)],
      added: [file("c.pdf", 11 * kMiB)],
      error: "附件总大小不能超过 40 MB",
    },
    { name: "the count is checked before the size", pending: five, added: [file("x.pdf", 30 * kMiB), file("y.txt")], error: "一次最多添加 6 个附件" },
    { name: "HEIC is refused", added: [file("photo.HEIC", 100, "image/heic")], model: visionReady, error: "图片仅支持 PNG、JPEG、WebP 或 GIF" },
    { name: "a PNG without a media type is an image", added: [file("scan.PNG")], model: visionReady, error: null },
    { name: "an image for a text-only model", added: [file("a.png", 100, "image/png")], model: textOnly, error: "当前模型不支持图片，请切换支持图片的模型" },
    { name: "an image without a chosen model", added: [file("a.jpg")], model: undefined, error: "当前模型不支持图片，请切换支持图片的模型" },
    {
      name: "an image while the image component is missing",
      added: [file("a.webp")],
      model: visionMissing,
      error: "请先在「离线模型」中补全 Qwen3.5 4B 的图片能力",
    },
    { name: "Makefile and notes.MD are documents", added: [file("Makefile"), file("notes.MD")], model: textOnly, error: null },
    { name: "dotfiles count by name", added: [file(".env"), file(".gitignore"), file("Dockerfile")], error: null },
    { name: "a Dockerfile by extension", added: [file("app.Dockerfile")], error: null },
    // The runtime refuses to store these: Makefile is a whole name only, and "pdf" has no extension.
    ...["x.makefile", "pdf", "txt", "png"].map((name) => ({
      name: `${name} is refused`,
      added: [file(name)],
      model: visionReady,
      error: "暂不支持该文件格式；请选择图片、PDF、Office、文本或代码文件",
    })),
    { name: "office and PDF", added: [file("a.docx"), file("b.xlsx"), file("c.pptx"), file("d.pdf")], error: null },
    {
      name: "a zip is refused and nothing is added",
      added: [file("notes.txt"), file("archive.zip")],
      error: "暂不支持该文件格式；请选择图片、PDF、Office、文本或代码文件",
    },
    {
      name: "images are judged before documents",
      added: [file("archive.zip"), file("a.gif")],
      model: textOnly,
      error: "当前模型不支持图片，请切换支持图片的模型",
    },
  ];
  for (const { name, pending = [], added, model: chosen = textOnly, error } of cases) {
    it(name, () => expect(admissionError(pending, added, chosen)).toBe(error));
  }
});

describe("file kinds", () => {
  it("takes the text after the last dot, in lower case", () => {
    expect(["a.tar.GZ", "Makefile", ".env", "x."].map(fileExtension)).toEqual(["gz", "", "env", ""]);
  });

  it("judges a name by its extension, else by a whole name that is a text file's, as the runtime does", () => {
    const names = ["Report.PDF", "Makefile", "x.makefile", "Dockerfile", "app.dockerfile", ".env", "pdf", "README", "a.PNG"];
    expect(names.map(attachmentKey)).toEqual(["pdf", "makefile", "", "dockerfile", "dockerfile", "env", "", "", "png"]);
  });

  it("counts text and code files by their extension in any case, or by a name that is one", () => {
    expect(["notes.MD", "main.cpp", "Makefile", ".gitignore", "report.pdf", "photo.png", "README"].map(isTextFile)).toEqual([
      true, true, true, true, false, false, false,
    ]);
  });

  it("offers every document extension, then the image types", () => {
    const accepted = kFileChooserAccept.split(",");
    expect(accepted.slice(0, 3)).toEqual([".txt", ".md", ".markdown"]);
    expect(accepted.slice(-6)).toEqual([".pptx", ".xlsx", "image/png", "image/jpeg", "image/webp", "image/gif"]);
    expect(accepted).toEqual(expect.arrayContaining([".pdf", ".docx", ".gitignore", ".dockerfile", ".env"]));
    for (const absent of [".makefile", ".png", ".zip"]) expect(accepted).not.toContain(absent);
    expect(accepted).toHaveLength(52 + 4);
  });
});
