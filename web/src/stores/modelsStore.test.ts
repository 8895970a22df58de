import { describe, expect, it } from "vitest";
import type { ProgressCallback } from "../api/endpoints";
import type { Model } from "../api/types";
import { kCatalog } from "../test/catalog";
import { createModelsStore } from "./modelsStore";
import type { ModelsApi } from "./modelsStore";

// A pull that the test drives by hand: report progress, finish or fail.
function controllablePull() {
  const pulls: { id: string; signal: AbortSignal; report: ProgressCallback; finish: () => void; fail: (e: unknown) => void }[] = [];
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

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const entry = (store: ReturnType<typeof setup>["store"], id: string) =>
  store.getState().models.find((model) => model.id === id);

describe("models store downloads", () => {
  it("smooths the speed from the second report on", async () => {
    const { store, pulls, advance } = setup();
    await store.getState().refresh();
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    const { report } = pulls[0];

    advance(500);
    report(1, 1000, 100_000);
    expect(entry(store, "vision")).toMatchObject({ downloading: true, download_progress: 1, download_speed: 0 });
    advance(1000);
    report(11, 11_000, 100_000); // 10,000 B/s
    expect(entry(store, "vision")?.download_speed).toBe(10_000);
    advance(500);
    report(21, 21_000, 100_000); // 20,000 B/s → 0.7 × 10,000 + 0.3 × 20,000
    expect(entry(store, "vision")?.download_speed).toBeCloseTo(13_000);
    report(22, 22_000, 100_000); // the clock did not advance: speed kept
    advance(1000);
    report(22, 5_000, 100_000); // completed went back: speed kept
    expect(entry(store, "vision")).toMatchObject({ download_speed: 13_000, download_completed: 5_000, download_total: 100_000 });
  });

  it("allows one download at a time and names the running model", async () => {
    const { store, pulls } = setup();
    await store.getState().refresh();
    void store.getState().download("vision").catch(() => undefined);
    await flush();
    await expect(store.getState().download("pro")).rejects.toThrow("Qwen3.5 4B 正在下载，请完成或取消后再下载其他模型");
    expect(store.getState().error).toBe("Qwen3.5 4B 正在下载，请完成或取消后再下载其他模型");
    await store.getState().download("vision");
    expect(pulls.map((pull) => pull.id)).toEqual(["vision"]);
    expect(pulls[0].signal.aborted).toBe(false);
    expect(entry(store, "pro")?.downloading).toBeUndefined();
    expect(store.getState().activeDownloadId).toBe("vision");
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

  it("deletes, then reloads; a refused deletion shows its text", async () => {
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
    expect(store.getState().error).toBe("未知模型");
  });
});
