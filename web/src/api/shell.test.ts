import { describe, expect, it, vi } from "vitest";
import * as shell from "./shell";
import type { UpdaterProgress } from "./types";

function fakeBridge(answer: (command: string, args?: object) => Promise<unknown> = async () => null) {
  const invoke = vi.fn(answer);
  window.__VELMO_BRIDGE__ = { invoke };
  return invoke;
}

// The shell dispatches on these exact names and argument objects.
describe("shell commands", () => {
  const noProgress = () => undefined;
  const cases: { name: string; call: () => Promise<unknown>; command: string; args?: object }[] = [
    { name: "runtime connection", call: () => shell.runtimeConnection(), command: "runtime_connection" },
    { name: "runtime connection after a restart", call: () => shell.runtimeConnection(true), command: "runtime_connection", args: { restart: true } },
    { name: "app version", call: shell.appVersion, command: "app_version" },
    { name: "picker", call: shell.pickLocalAttachment, command: "pick_local_attachment" },
    { name: "open an address", call: () => shell.openUrl("https://example.org/"), command: "open_url", args: { url: "https://example.org/" } },
    { name: "exit", call: () => shell.exitApp(3), command: "exit", args: { code: 3 } },
    { name: "restart", call: shell.restartApp, command: "restart" },
    { name: "update check", call: shell.checkUpdate, command: "check" },
    { name: "download and install", call: () => shell.downloadAndInstallUpdate(7, noProgress), command: "download_and_install", args: { rid: 7 } },
    { name: "download only", call: () => shell.downloadUpdate(7, noProgress), command: "download", args: { rid: 7 } },
    { name: "install only", call: () => shell.installDownloadedUpdate(7), command: "install", args: { rid: 7 } },
  ];
  for (const { name, call, command, args } of cases) {
    it(name, async () => {
      const invoke = fakeBridge();
      await call();
      expect(invoke.mock.calls).toEqual([[command, args]]);
    });
  }

  it("fail outside the shell, and a rejection carries the shell's text", async () => {
    expect(shell.isInsideShell()).toBe(false);
    await expect(shell.appVersion()).rejects.toThrow("桌面外壳不可用");
    fakeBridge(() => Promise.reject("参数 url 必须是字符串"));
    expect(shell.isInsideShell()).toBe(true);
    const failure = await shell.openUrl("x").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe("参数 url 必须是字符串");
  });

  it("read the shell's answers: a connection with its fields as text, a missing pick as null", async () => {
    fakeBridge(async (command) => (command === "runtime_connection" ? { base_url: "http://127.0.0.1:40001" } : undefined));
    expect(await shell.runtimeConnection()).toEqual({ base_url: "http://127.0.0.1:40001", token: "" });
    expect(await shell.pickLocalAttachment()).toBeNull();
    expect(await shell.checkUpdate()).toBeNull();
  });
});

describe("updater progress", () => {
  const dispatch = (detail: UpdaterProgress) =>
    window.dispatchEvent(new CustomEvent(shell.kUpdaterProgressEvent, { detail }));

  it("reaches the download's callback for its own rid, while it runs only", async () => {
    let finish: (value: unknown) => void = () => undefined;
    fakeBridge(() => new Promise((resolve) => (finish = resolve)));
    const seen: UpdaterProgress[] = [];
    const download = shell.downloadAndInstallUpdate(7, (progress) => seen.push(progress));
    dispatch({ rid: 7, event: "Started", data: { contentLength: 10 } });
    dispatch({ rid: 8, event: "Progress", data: { chunkLength: 5 } });
    dispatch({ rid: 7, event: "Finished" });
    finish(null);
    await download;
    dispatch({ rid: 7, event: "Progress", data: { chunkLength: 1 } });
    expect(seen.map((progress) => progress.event)).toEqual(["Started", "Finished"]);
  });

  it("stops listening when the download fails", async () => {
    fakeBridge(() => Promise.reject("下载更新包失败"));
    const seen: UpdaterProgress[] = [];
    await expect(shell.downloadUpdate(7, (progress) => seen.push(progress))).rejects.toThrow("下载更新包失败");
    dispatch({ rid: 7, event: "Started" });
    expect(seen).toEqual([]);
  });
});
