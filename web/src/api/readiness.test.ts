import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import { fetchHealth, fetchSettings } from "./endpoints";
import { kAuthFailedMessage, kStartFailedMessage } from "./readiness";
import { installFakeFetch, jsonResponse } from "../test/fakeFetch";

// The runtime is "up" from readyAt (fake milliseconds since the test began).
function runtimeUpAt(readyAt: number, start: number) {
  const probeTimes: number[] = [];
  const fake = installFakeFetch({
    "/v1/health": () => {
      probeTimes.push(Date.now() - start);
      if (Date.now() - start < readyAt) throw new TypeError("Failed to fetch");
      return jsonResponse({ status: "ready" });
    },
    "/v1/settings": () => jsonResponse({ context_length: 32768 }),
  });
  return { ...fake, probeTimes };
}

describe("readiness wait", () => {
  let start = 0;
  beforeEach(() => {
    vi.useFakeTimers();
    start = Date.now();
  });
  afterEach(() => vi.useRealTimers());

  it("probes on the fixed schedule until the runtime answers, then proceeds", async () => {
    const { probeTimes, requests } = runtimeUpAt(2000, start);
    const settings = fetchSettings();
    await vi.advanceTimersByTimeAsync(7000);
    await expect(settings).resolves.toEqual({ context_length: 32768 });
    expect(probeTimes).toEqual([0, 100, 250, 450, 700, 1000, 1400, 1900, 2500]);
    expect(requests.at(-1)?.url).toBe("http://127.0.0.1:11588/v1/settings");
  });

  it("gives up after thirteen probes and starts a fresh series on the next request", async () => {
    const { probeTimes } = runtimeUpAt(Number.POSITIVE_INFINITY, start);
    const first = fetchSettings();
    const failed = expect(first).rejects.toThrow(kStartFailedMessage);
    await vi.advanceTimersByTimeAsync(7000);
    await failed;
    expect(probeTimes).toEqual([0, 100, 250, 450, 700, 1000, 1400, 1900, 2500, 3250, 4150, 5150, 6150]);

    probeTimes.length = 0;
    const second = fetchSettings();
    const failedAgain = expect(second).rejects.toThrow(kStartFailedMessage);
    await vi.advanceTimersByTimeAsync(7000);
    await failedAgain;
    expect(probeTimes.map((time) => time - probeTimes[0])).toEqual([
      0, 100, 250, 450, 700, 1000, 1400, 1900, 2500, 3250, 4150, 5150, 6150,
    ]);
  });

  it("fails at once when the third probe is refused with 401", async () => {
    let probes = 0;
    installFakeFetch({
      "/v1/health": () => (++probes === 3 ? jsonResponse({ error: "x" }, 401) : new Response("", { status: 503 })),
    });
    const request = fetchSettings();
    const failed = expect(request).rejects.toThrow(kAuthFailedMessage);
    await vi.advanceTimersByTimeAsync(300);
    await failed;
    await vi.advanceTimersByTimeAsync(7000);
    expect(probes).toBe(3);
  });

  it("shares one wait between concurrent requests and does not wait again after success", async () => {
    const { probeTimes, requests } = runtimeUpAt(200, start);
    const all = Promise.all([fetchSettings(), fetchSettings(), fetchSettings()]);
    await vi.advanceTimersByTimeAsync(1000);
    await all;
    expect(probeTimes).toEqual([0, 100, 250]);

    await fetchHealth();
    const healthCalls = requests.filter((request) => request.url.endsWith("/v1/health"));
    expect(healthCalls).toHaveLength(4); // three probes, then fetchHealth's own request
  });
});
