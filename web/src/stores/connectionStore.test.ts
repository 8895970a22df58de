import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectionFailure } from "../api/reachability";
import type { ReachabilityListener } from "../api/reachability";
import { createConnectionStore } from "./connectionStore";

// A runtime that comes up when the test says so; each check reports what it
// finds, as the runtime client does.
function setup() {
  let report: ReachabilityListener = () => undefined;
  let up = false;
  const checks: number[] = [];
  const restarts: boolean[] = [];
  const store = createConnectionStore({
    api: {
      onReachability: (listener) => {
        report = listener;
        return () => (report = () => undefined);
      },
      checkRuntime: async (options) => {
        checks.push(Date.now());
        restarts.push(options?.restart ?? false);
        if (up) report(null);
      },
    },
    recheckMs: 2000,
  });
  stopWatching = store.getState().watch();
  return {
    store,
    checks,
    restarts,
    report: (failure: ConnectionFailure | null) => report(failure),
    comeUp: () => (up = true),
  };
}

let stopWatching = () => undefined as void;

describe("connection store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    stopWatching();
    vi.useRealTimers();
  });

  it("asks again every two seconds while lost, and counts a recovery when the runtime answers", async () => {
    const { store, checks, report, comeUp } = setup();
    const start = Date.now();
    report(new ConnectionFailure("本地服务启动失败，请退出Velmo后重新打开", true));
    expect(store.getState()).toMatchObject({ error: "本地服务启动失败，请退出Velmo后重新打开", retryable: true });
    await vi.advanceTimersByTimeAsync(4500);
    expect(checks.map((time) => time - start)).toEqual([2000, 4000]);

    comeUp();
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.getState()).toMatchObject({ error: null, recoveries: 1, checking: false });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(checks).toHaveLength(3);
  });

  it("does not ask again when that cannot help, and a success elsewhere still recovers", async () => {
    const { store, checks, report } = setup();
    report(new ConnectionFailure("本地服务认证失败，请重新启动Velmo", false));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(checks).toHaveLength(0);
    expect(store.getState()).toMatchObject({ error: "本地服务认证失败，请重新启动Velmo", retryable: false });
    report(null);
    expect(store.getState()).toMatchObject({ error: null, recoveries: 1 });
    report(null);
    expect(store.getState().recoveries).toBe(1);
  });

  it("a retry asks at once, one check at a time, and only the user's asks for a start", async () => {
    const { store, checks, restarts, report } = setup();
    report(new ConnectionFailure("无法连接本地服务，请退出Velmo后重新打开", true));
    const retries = Promise.all([store.getState().retry(), store.getState().retry()]);
    await retries;
    expect(checks).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1999);
    expect(checks).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(restarts).toEqual([true, false]);
  });
});
