import { afterEach, describe, expect, it, vi } from "vitest";
import type { DownloadProgressCallback, Model } from "../api/types";
import { resumableDownload } from "../lib/models";
import { kCatalog } from "../test/catalog";
import { createModelsStore } from "./modelsStore";
import type { ModelsApi } from "./modelsStore";

// A pull that the test drives by hand: report progress, finish or fail.
function controllablePull() {
  const pulls: { id: string; signal: AbortSignal; report: DownloadProgressCallback; finish: () => void; fail: (reason: unknown) => void }[] = [];
  const streamModelPull: ModelsApi["streamModelPull"] = (id, signal, report) =>
    new Promise<void>((finish, fail) => {
      pulls.push({ id, signal, report, finish, fail });
      signal.addEventListener("abort", () => fail(new DOMException("aborted", "AbortError")));
    });
  return { pulls, streamModelPull };
}

function setup(overrides: Partial<ModelsApi> = {}, catalog: Model[] = kCatalog) {
  let clock = 1000;
  const pull = controllablePull();
  const api: ModelsApi = {
    fetchModels: async () => catalog,
    requestModelDelete: async () => undefined,
    streamModelPull: pull.streamModelPull,
    ...overrides,
  };
  const store = createModelsStore({ api, now: () => clock });
  return { store, pulls: pull.pulls, advance: (ms: number) => (clock += ms) };
}

type Store = ReturnType<typeof setup>["store"];

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const entry = (store: Store, id: string) =>
  store.getState().models.find((model) => model.id === id);

afterEach(() => {
  vi.useRealTimers();
});

describe("models store downloads", () => {
  it("shows no speed until the reports span two seconds, then bytes over that window", async () => {
    const { store, pulls, advance } = setup();
    await store.getState().refresh();
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    const { report } = pulls[0];

    advance(500);
    report(1, 1000, 1_000_000);
    expect(entry(store, "vision")).toMatchObject({ downloading: true, download_progress: 1, download_speed: 0 });
    for (let step = 1; step <= 3; step++) {
      advance(0.1); // a burst of blocks from the other ranges
      report(1, 1000 + step * 4000, 1_000_000);
    }
    advance(1000);
    report(2, 20_000, 1_000_000);
    expect(entry(store, "vision")?.download_speed).toBe(0);
    advance(1000);
    report(4, 41_000, 1_000_000); // 28,000 bytes since the end of the burst, two seconds before
    expect(entry(store, "vision")?.download_speed).toBeCloseTo(14_000);
    expect(entry(store, "vision")).toMatchObject({ download_completed: 41_000, download_total: 1_000_000 });
  });

  it("a stalled download's speed falls while no report arrives, and the checks end with the download", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { store, pulls, advance } = setup();
    const wait = (ms: number) => {
      advance(ms);
      vi.advanceTimersByTime(ms);
    };
    await store.getState().refresh();
    const download = store.getState().download("vision");
    await flush();
    for (let step = 1; step <= 6; step++) {
      wait(500);
      pulls[0].report(step, step * 1_000_000, 100_000_000);
    }
    expect(entry(store, "vision")?.download_speed).toBeCloseTo(2_000_000);
    const speeds = [2_000_000];
    for (let second = 1; second <= 4; second++) {
      wait(1000);
      speeds.push(entry(store, "vision")?.download_speed ?? 0);
    }
    for (let index = 1; index < speeds.length; index++) expect(speeds[index]).toBeLessThan(speeds[index - 1]);
    expect(speeds.at(-1)).toBeLessThan(1_000_000);

    pulls[0].finish();
    await download;
    const finished = entry(store, "vision")?.download_speed;
    wait(5000);
    expect(entry(store, "vision")?.download_speed).toBe(finished);
  });

  it("allows one download at a time and names the running model beside the pressed one", async () => {
    const { store, pulls } = setup();
    await store.getState().refresh();
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    await expect(store.getState().download("pro")).rejects.toThrow("Qwen3.5 4B 正在下载，请完成或取消后再下载其他模型");
    expect(store.getState()).toMatchObject({ error: "Qwen3.5 4B 正在下载，请完成或取消后再下载其他模型", errorModelId: "pro" });
    await store.getState().download("vision");
    expect(pulls.map((pull) => pull.id)).toEqual(["vision"]);
    expect(pulls[0].signal.aborted).toBe(false);
    expect(entry(store, "pro")?.downloading).toBeUndefined();
    expect(store.getState().activeDownloadId).toBe("vision");
  });

  const refusalEnds = [
    { name: "finishes", end: (pull: { finish: () => void }, store: Store) => (void store, pull.finish()) },
    { name: "is cancelled", end: (_pull: unknown, store: Store) => store.getState().cancelDownload("vision") },
  ];
  for (const { name, end } of refusalEnds) {
    it(`the refusal naming a running download goes when that download ${name}`, async () => {
      const { store, pulls } = setup();
      await store.getState().refresh();
      const first = store.getState().download("vision").catch(() => undefined);
      await flush();
      await store.getState().download("pro").catch(() => undefined);
      expect(store.getState().error).toContain("正在下载");
      end(pulls[0], store);
      await first;
      expect(store.getState()).toMatchObject({ error: null, errorModelId: null });
    });
  }

  it("a failure of the running download replaces the refusal and stays", async () => {
    const { store, pulls } = setup();
    await store.getState().refresh();
    const first = store.getState().download("vision").catch(() => undefined);
    await flush();
    await store.getState().download("pro").catch(() => undefined);
    pulls[0].fail(new Error("模型文件校验失败"));
    await first;
    expect(store.getState()).toMatchObject({ error: "模型文件校验失败", errorModelId: "vision" });
  });

  it("names 另一个模型 when the running model is not in the list", async () => {
    const { store } = setup();
    store.setState({ activeDownloadId: "ghost" });
    await expect(store.getState().download("pro")).rejects.toThrow("另一个模型 正在下载，请完成或取消后再下载其他模型");
  });

  it("reloads the list after success, dropping the download fields", async () => {
    const installed = kCatalog.map((model) => (model.id === "vision" ? { ...model, installed: true } : model));
    let loads = 0;
    const { store, pulls } = setup({ fetchModels: async () => (loads++ === 0 ? kCatalog : installed) });
    await store.getState().refresh();
    const downloading = store.getState().download("vision");
    await flush();
    pulls[0].report(100, 10, 10);
    pulls[0].finish();
    await downloading;
    expect(entry(store, "vision")).toEqual(installed[1]);
    expect(store.getState().activeDownloadId).toBeNull();
  });

  it("cancelling ends quietly: no error, nothing active, not downloading", async () => {
    const { store, pulls } = setup();
    await store.getState().refresh();
    const downloading = store.getState().download("vision");
    await flush();
    store.getState().cancelDownload("vision");
    await expect(downloading).rejects.toMatchObject({ name: "AbortError" });
    expect(pulls[0].signal.aborted).toBe(true);
    expect(store.getState()).toMatchObject({ error: null, activeDownloadId: null });
    expect(entry(store, "vision")?.downloading).toBe(false);

    const again = store.getState().download("pro");
    await flush();
    expect(pulls.map((pull) => pull.id)).toEqual(["vision", "pro"]);
    pulls[1].finish();
    await again;
  });

  it("a download started again after a cancel shows none of the old attempt's bytes or speed", async () => {
    const { store, pulls, advance } = setup();
    await store.getState().refresh();
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    advance(1000);
    pulls[0].report(10, 10_000, 100_000);
    advance(1000);
    pulls[0].report(20, 20_000, 100_000);
    store.getState().cancelDownload("vision");
    await flush();

    void store.getState().download("vision").catch(() => undefined);
    await flush();
    const restarted = entry(store, "vision");
    expect(restarted).toMatchObject({ downloading: true, download_progress: 0, download_speed: 0 });
    expect(restarted?.download_completed).toBeUndefined();
    expect(restarted?.download_total).toBeUndefined();
    advance(1000);
    pulls[1].report(20, 20_000, 100_000); // resumed: the first report gives no speed yet
    expect(entry(store, "vision")?.download_speed).toBe(0);
  });

  it("a failed download shows its text and frees the slot", async () => {
    const { store, pulls } = setup();
    await store.getState().refresh();
    const downloading = store.getState().download("vision");
    await flush();
    pulls[0].fail(new Error("模型文件校验失败"));
    await expect(downloading).rejects.toThrow("模型文件校验失败");
    expect(store.getState()).toMatchObject({ error: "模型文件校验失败", activeDownloadId: null });
    expect(entry(store, "vision")?.downloading).toBe(false);
  });

  it("a download that ends unfinished reloads the list: what arrived shows at once, and kept bytes offer a resume", async () => {
    let catalog = kCatalog;
    const { store, pulls } = setup({ fetchModels: async () => catalog });
    await store.getState().refresh();

    // The weights arrive, then the image component is missing at the mirror.
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    pulls[0].report(80, 800, 1000);
    catalog = kCatalog.map((model) => (model.id === "vision" ? { ...model, installed: true } : model));
    pulls[0].fail(new Error("模型仓库返回 404"));
    await flush();
    expect(entry(store, "vision")).toMatchObject({ installed: true, vision_installed: false, downloading: false });
    expect(resumableDownload(entry(store, "vision")!)).toBeNull();
    expect(store.getState().error).toBe("模型仓库返回 404");

    // A cancelled download keeps its bytes on disk for the next attempt.
    void store.getState().download("pro").catch(() => undefined);
    await flush();
    pulls[1].report(30, 300, 1000);
    store.getState().cancelDownload("pro");
    await flush();
    expect(store.getState().error).toBeNull();
    expect(resumableDownload(entry(store, "pro")!)).toEqual({ done: 300, remaining: 700 });
  });

  it("a refresh during a download keeps the flag and the percentage", async () => {
    const { store, pulls } = setup();
    await store.getState().refresh();
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    pulls[0].report(40, 400, 1000);
    await store.getState().refresh();
    expect(entry(store, "vision")).toMatchObject({ downloading: true, download_progress: 40 });
    expect(entry(store, "vision")?.download_completed).toBeUndefined();
  });
});

describe("models store loading and deletion", () => {
  it("a failed load marks initialized, shows the failure and keeps the list", async () => {
    let fail = false;
    const { store } = setup({ fetchModels: async () => (fail ? Promise.reject(new Error("本地运行时返回 500")) : kCatalog) });
    await store.getState().refresh();
    fail = true;
    await store.getState().refresh();
    expect(store.getState()).toMatchObject({ initialized: true, error: "本地运行时返回 500" });
    expect(store.getState().models).toHaveLength(kCatalog.length);
  });

  it("deletes, then reloads; a refused deletion shows its text beside its model", async () => {
    const deleted: string[] = [];
    let refuse = false;
    const { store } = setup({
      requestModelDelete: async (id) => {
        if (refuse) throw new Error("未知模型");
        deleted.push(id);
      },
      fetchModels: async () => kCatalog.filter((model) => !deleted.includes(model.id)),
    });
    await store.getState().refresh();
    await store.getState().remove("lite");
    expect(entry(store, "lite")).toBeUndefined();
    refuse = true;
    await expect(store.getState().remove("pro")).rejects.toThrow("未知模型");
    expect(store.getState()).toMatchObject({ error: "未知模型", errorModelId: "pro", deletingIds: {} });
  });

  it("marks a model as being deleted for as long as the runtime holds the deletion", async () => {
    let release = () => undefined as void;
    const { store, pulls } = setup({ requestModelDelete: () => new Promise<void>((done) => (release = done)) });
    await store.getState().refresh();
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    const removing = store.getState().remove("lite");
    await flush();
    pulls[0].finish(); // the list reloaded after the download keeps the mark
    await flush();
    expect(store.getState().deletingIds).toEqual({ lite: true });
    release();
    await removing;
    expect(store.getState().deletingIds).toEqual({});
  });
});
