// The speed shown during a download matches the real transfer rate: the
// mirror sends at a known total rate, once to a single connection and once
// to the four ranges of a parallel download, and every speed the card shows
// stays within 20 % of it.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp } from "./support/browser";
import { startMirroredStack } from "./support/stack";
import type { MirroredStack } from "./support/stack";

const KiB = 1024;
const MiB = 1024 * KiB;

let stack: MirroredStack;
let page: Page;

beforeAll(async () => {
  // Below 8 MiB the runtime uses one connection, from there four ranges.
  stack = await startMirroredStack({
    "qwen3-1.7b-q4": { weights: 5 * MiB },
    "qwen3.5-9b-q4": { weights: 24 * MiB, vision: 1 * MiB },
  });
  page = await openApp(stack.browser, stack.site.origin, stack.runtime.url, "/models");
  await page.getByRole("article", { name: "Qwen3 1.7B" }).waitFor();
});

afterAll(() => stack?.stop());

const kUnits: Record<string, number> = { B: 1, KB: KiB, MB: MiB, GB: 1024 * MiB };

/** "4.0 MB/s" → bytes per second; null while the card reads "正在连接…". */
function parseSpeed(text: string): number | null {
  const match = /^([\d.]+) (B|KB|MB|GB)\/s$/.exec(text.trim());
  return match ? Number(match[1]) * kUnits[match[2]] : null;
}

/** Every speed the card shows while the download runs, read every 200 ms. */
async function speedsDuring(name: string): Promise<number[]> {
  const card = page.getByRole("article", { name });
  await card.getByRole("button", { name: /^下载/ }).click();
  const speeds: number[] = [];
  const deadline = Date.now() + 60_000;
  while ((await card.getByText("可在聊天中选择").count()) === 0) {
    expect(Date.now(), `${name} finished within a minute`).toBeLessThan(deadline);
    const shown = await card.locator(".download-speed").textContent().catch(() => null);
    const speed = shown === null ? null : parseSpeed(shown);
    if (speed !== null) speeds.push(speed);
    await page.waitForTimeout(200);
  }
  return speeds;
}

async function rangedRequests(pathPart: string): Promise<number> {
  const stats = (await (await fetch(`${stack.mirror.url}/_stats`)).json()) as { requests: { path: string; range: string }[] };
  // The one-byte probe that asks whether ranges work does not count.
  return stats.requests.filter((request) => request.path.includes(pathPart) && request.range && !/^bytes=(\d+)-\1$/.test(request.range)).length;
}

describe("download speed", () => {
  const cases = [
    { name: "Qwen3 1.7B", rate: 1 * MiB, remoteFile: "Qwen3-1.7B-Q4_K_M.gguf", ranges: 0 },
    { name: "Qwen3.5 9B", rate: 4 * MiB, remoteFile: "Qwen3.5-9B-Q4_K_M.gguf", ranges: 4 },
  ];
  for (const { name, rate, remoteFile, ranges } of cases) {
    it(`shows ${rate / MiB} MB/s within 20 % for ${name} (${ranges || "no"} ranges)`, async () => {
      await stack.mirror.setTotalRate(rate);
      const speeds = await speedsDuring(name);
      expect(await rangedRequests(remoteFile)).toBe(ranges);
      expect(speeds.length, "speeds shown").toBeGreaterThanOrEqual(5);
      for (const speed of speeds) expect(Math.abs(speed / rate - 1), `${speed} B/s shown for ${rate} B/s`).toBeLessThan(0.2);
    });
  }
});
