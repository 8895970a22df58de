import { describe, expect, it } from "vitest";
import {
  downloadDisplay,
  filterModels,
  fullDownloadSize,
  modelSummary,
  providerLetter,
  resumableDownload,
  visibleModels,
} from "./models";
import type { MemoryFilterId } from "./models";
import { kCatalog, model } from "../test/catalog";

describe("visibleModels", () => {
  it("keeps recommended or installed models in the runtime's order", () => {
    const installedLegacy = model({ id: "old", recommended: false, installed: true });
    const hidden = model({ id: "gone", recommended: false, installed: false });
    const list = [installedLegacy, kCatalog[0], hidden, kCatalog[1]];
    expect(visibleModels(list).map((entry) => entry.id)).toEqual(["old", "lite", "vision"]);
  });
});

describe("memory filters", () => {
  const cases: [MemoryFilterId, string[]][] = [
    ["all", ["lite", "vision", "pro", "mid", "deep", "flag", "big", "legacy"]],
    ["installed", ["lite"]],
    ["8", ["lite"]],
    ["16", ["vision", "legacy"]],
    ["24", ["pro", "deep"]],
    ["32", ["flag", "big"]],
  ];
  for (const [filter, ids] of cases) {
    it(`"${filter}" keeps ${ids.join(", ")}`, () => {
      expect(filterModels(kCatalog, filter).map((entry) => entry.id)).toEqual(ids);
    });
  }
});

describe("model texts", () => {
  it("adds the image component to the download size only for image models", () => {
    expect(fullDownloadSize(model({ id: "a", size: 100, supports_image: true, vision_size: 20 }))).toBe(120);
    expect(fullDownloadSize(model({ id: "b", size: 100, supports_image: true }))).toBe(100);
    expect(fullDownloadSize(model({ id: "c", size: 100, supports_image: false, vision_size: 20 }))).toBe(100);
  });

  it("summarises parameters, quantisation and full size", () => {
    expect(modelSummary(kCatalog[1])).toBe("4B · Q4_K_M · 3.2 GB");
  });

  it("maps providers to their letter", () => {
    expect(["DeepSeek", "Google", "Qwen", "Other"].map(providerLetter)).toEqual(["D", "G", "Q", "Q"]);
  });
});

describe("downloadDisplay", () => {
  it("reads 正在连接… until a speed is known and falls back to the full size", () => {
    const entry = { ...kCatalog[1], downloading: true, download_progress: 0 };
    expect(downloadDisplay(entry)).toEqual({ percent: 0, bytes: "0 B / 3.2 GB", speed: "正在连接…" });
  });

  it("shows bytes of the reported total and the speed per second", () => {
    const entry = {
      ...kCatalog[0],
      download_progress: 42,
      download_completed: 512 * 1024 * 1024,
      download_total: 1282439264,
      download_speed: 3 * 1024 * 1024,
    };
    expect(downloadDisplay(entry)).toEqual({ percent: 42, bytes: "512 MB / 1.2 GB", speed: "3.0 MB/s" });
  });

  it("shows a stalled download's falling speed in whole bytes", () => {
    const speeds = [812.4, 0.3].map((speed) => downloadDisplay({ ...kCatalog[0], download_speed: speed }).speed);
    expect(speeds).toEqual(["812 B/s", "0 B/s"]);
  });
});

describe("resumableDownload", () => {
  const image = model({ id: "image", size: 1000, supports_image: true, vision_size: 200 });
  const cases: [string, Parameters<typeof resumableDownload>[0], ReturnType<typeof resumableDownload>][] = [
    ["nothing kept", image, null],
    [
      "kept on disk, as the runtime lists it after a restart",
      { ...image, kept_bytes: 300 },
      { done: 300, remaining: 900 },
    ],
    [
      "the image component kept, the weights installed",
      { ...image, installed: true, kept_bytes: 50 },
      { done: 50, remaining: 150 },
    ],
    [
      "this page's own last report of the download wins",
      { ...image, kept_bytes: 300, download_completed: 400, download_total: 1200 },
      { done: 400, remaining: 800 },
    ],
    ["running again", { ...image, kept_bytes: 300, downloading: true }, null],
    ["nothing missing any more", { ...image, installed: true, vision_installed: true, kept_bytes: 50 }, null],
    ["more kept than the files' size", { ...image, kept_bytes: 1200 }, null],
  ];
  for (const [what, entry, expected] of cases) {
    it(what, () => {
      expect(resumableDownload(entry)).toEqual(expected);
    });
  }
});
