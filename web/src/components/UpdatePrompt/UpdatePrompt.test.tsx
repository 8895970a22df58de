import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kUpdaterProgressEvent } from "../../api/shell";
import type { UpdaterProgress } from "../../api/types";
import { UpdatePrompt } from "./UpdatePrompt";
import { kSkippedVersionKey, kSnoozedUntilKey } from "../../lib/storageKeys";
import { installUpdate } from "./updater";

type Call = { command: string; args?: object };

/**
 * A shell bridge whose updater offers `version` and answers installs as told.
 * Each check describes the update anew, under a new rid: 7, 8, …
 */
function fakeShell(version: string | null, install: (args?: object) => Promise<unknown> = async () => null) {
  const calls: Call[] = [];
  let rid = 7;
  window.__VELMO_BRIDGE__ = {
    invoke: vi.fn(async (command: string, args?: object) => {
      calls.push({ command, args });
      if (command === "check") return version ? { rid: rid++, version, currentVersion: "0.1.1" } : null;
      if (command === "download_and_install") return install(args);
      return null;
    }),
  };
  return calls;
}

function progress(detail: UpdaterProgress) {
  window.dispatchEvent(new CustomEvent(kUpdaterProgressEvent, { detail }));
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-07-18T10:00:00Z") });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("UpdatePrompt", () => {
  it("checks nothing outside the shell", async () => {
    render(<UpdatePrompt />);
    // Even a bridge that turns up later is not asked: the page started outside.
    const calls = fakeShell("0.1.2");
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(calls).toEqual([]);
    expect(document.querySelector(".update-modal")).toBeNull();
  });

  it("offers an update once, 5 seconds after start", async () => {
    const calls = fakeShell("0.1.2");
    render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(4_999));
    expect(calls).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole("dialog", { name: "软件更新" }).textContent).toContain("Velmo 0.1.2 已就绪");
    expect(screen.getByText("更新包含性能和稳定性改进。")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(3_600_000));
    expect(calls.filter((call) => call.command === "check")).toHaveLength(1);
  });

  it("drops the check when torn down before it", async () => {
    const calls = fakeShell("0.1.2");
    const { unmount } = render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(calls).toEqual([]);
  });

  it("stays quiet for a skipped version and offers the next one", async () => {
    localStorage.setItem(kSkippedVersionKey, "0.1.2");
    fakeShell("0.1.2");
    const first = render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(document.querySelector(".update-modal")).toBeNull();
    first.unmount();

    fakeShell("0.1.3");
    render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(screen.getByRole("dialog").textContent).toContain("Velmo 0.1.3 已就绪");
    fireEvent.click(screen.getByRole("button", { name: "跳过此版本" }));
    expect(localStorage.getItem(kSkippedVersionKey)).toBe("0.1.3");
    expect(document.querySelector(".update-modal")).toBeNull();
  });

  it("snoozes for a day when closed", async () => {
    fakeShell("0.1.2");
    const first = render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    fireEvent.click(screen.getByRole("button", { name: "明天再提醒" }));
    expect(Number(localStorage.getItem(kSnoozedUntilKey))).toBe(Date.now() + 86_400_000);
    first.unmount();

    const second = render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(document.querySelector(".update-modal")).toBeNull();
    second.unmount();

    vi.setSystemTime(Date.now() + 86_400_000);
    render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(document.querySelector(".update-modal")).not.toBeNull();
  });

  it("shows progress, then restarts; a failure shows its text and offers a retry", async () => {
    let finish: (value: unknown) => void = () => undefined;
    let fail: (reason: unknown) => void = () => undefined;
    const calls = fakeShell("0.1.2", () => new Promise((resolve, reject) => ((finish = resolve), (fail = reject))));
    render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));

    const start = screen.getByRole("button", { name: "更新并重启" });
    fireEvent.click(start);
    expect((start as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("正在下载并校验… 0%")).toBeTruthy();
    act(() => {
      progress({ rid: 7, event: "Started", data: { contentLength: 4_000 } });
      progress({ rid: 7, event: "Progress", data: { chunkLength: 1_000 } });
    });
    expect(screen.getByText("正在下载并校验… 25%")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");

    await act(async () => fail("更新包签名校验失败：文件与签名不符"));
    expect(screen.getByRole("alert").textContent).toBe("更新包签名校验失败：文件与签名不符");
    expect(screen.queryByText(/正在下载并校验/)).toBeNull();
    expect(screen.queryByRole("progressbar")).toBeNull();
    const retry = screen.getByRole("button", { name: "重试" });
    expect((retry as HTMLButtonElement).disabled).toBe(false);
    expect(calls.some((call) => call.command === "restart")).toBe(false);

    // The retry asks the updater again and installs what it describes now.
    fireEvent.click(retry);
    expect(screen.queryByRole("alert")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => finish(null));
    expect(calls.map((call) => call.command)).toEqual(["check", "download_and_install", "check", "download_and_install", "restart"]);
    expect([calls[1].args, calls[3].args]).toEqual([{ rid: 7 }, { rid: 8 }]);
  });

  it("a retry that finds no update any more says so and can be tried again", async () => {
    let offered: string | null = "0.1.2";
    const calls: Call[] = [];
    window.__VELMO_BRIDGE__ = {
      invoke: vi.fn(async (command: string, args?: object) => {
        calls.push({ command, args });
        if (command === "check") return offered ? { rid: 7, version: offered } : null;
        if (command === "download_and_install") throw new Error("下载更新包失败");
        return null;
      }),
    };
    render(<UpdatePrompt />);
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    fireEvent.click(screen.getByRole("button", { name: "更新并重启" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("alert").textContent).toBe("下载更新包失败");

    offered = null;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("alert").textContent).toBe("暂时找不到可安装的更新，请稍后再试");
    expect(screen.getByRole("button", { name: "重试" })).toBeTruthy();
    expect(calls.map((call) => call.command)).toEqual(["check", "download_and_install", "check"]);
  });
});

describe("installUpdate's percentages", () => {
  const cases: { name: string; events: UpdaterProgress[]; percents: number[] }[] = [
    {
      name: "thirds of 3,000 bytes",
      events: [
        { rid: 7, event: "Started", data: { contentLength: 3_000 } },
        { rid: 7, event: "Progress", data: { chunkLength: 1_000 } },
        { rid: 7, event: "Progress", data: { chunkLength: 1_000 } },
        { rid: 7, event: "Progress", data: { chunkLength: 1_000 } },
        { rid: 7, event: "Finished" },
      ],
      percents: [33, 67, 100],
    },
    {
      name: "no contentLength",
      events: [
        { rid: 7, event: "Started", data: {} },
        { rid: 7, event: "Progress", data: { chunkLength: 500 } },
        { rid: 7, event: "Progress", data: { chunkLength: 500 } },
      ],
      percents: [0, 0],
    },
    {
      name: "another update's events",
      events: [
        { rid: 7, event: "Started", data: { contentLength: 100 } },
        { rid: 8, event: "Progress", data: { chunkLength: 100 } },
        { rid: 7, event: "Progress", data: { chunkLength: 10 } },
      ],
      percents: [10],
    },
  ];
  for (const { name, events, percents } of cases) {
    it(name, async () => {
      fakeShell("0.1.2", async () => {
        events.forEach(progress);
        return null;
      });
      const seen: number[] = [];
      await installUpdate({ rid: 7, version: "0.1.2" }, (percent) => seen.push(percent));
      expect(seen).toEqual(percents);
    });
  }
});
