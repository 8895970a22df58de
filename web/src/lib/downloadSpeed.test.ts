import { describe, expect, it } from "vitest";
import { kMiB } from "./byteUnits";
import { createSpeedMeter, kSpeedWindowMs } from "./downloadSpeed";

/**
 * Progress reports as the runtime sends them: each range receives 16 KiB
 * pieces at an even pace and reports a block once it holds 512 KiB, or at the
 * first piece after it has waited 250 ms. Ranges run in step, so their
 * reports arrive in bursts 0.07 ms apart.
 */
function runtimeReports(rate: number, ranges: number, seconds: number): { time: number; completed: number }[] {
  const piece = 16 * 1024;
  const pieceGapMs = (piece / (rate / ranges)) * 1000;
  const flushes: { time: number; bytes: number }[] = [];
  for (let range = 0; range < ranges; range++) {
    let held = 0;
    let blockStart = 0;
    for (let time = pieceGapMs; time <= seconds * 1000; time += pieceGapMs) {
      if (held === 0) blockStart = time;
      held += piece;
      if (held >= 512 * 1024 || time - blockStart >= 250) {
        flushes.push({ time: time + range * 0.07, bytes: held });
        held = 0;
      }
    }
  }
  flushes.sort((a, b) => a.time - b.time);
  let completed = 0;
  return [{ time: 0, completed: 0 }, ...flushes.map(({ time, bytes }) => ({ time, completed: (completed += bytes) }))];
}

describe("download speed", () => {
  const cases = [
    { rate: 1 * kMiB, ranges: 1 },
    { rate: 1 * kMiB, ranges: 4 },
    { rate: 4.3 * kMiB, ranges: 4 },
    { rate: 10 * kMiB, ranges: 1 },
    { rate: 10 * kMiB, ranges: 4 },
  ];
  for (const { rate, ranges } of cases) {
    it(`stays within 20 % of ${rate / kMiB} MiB/s over ${ranges} range(s), and shows nothing before the window`, () => {
      const report = createSpeedMeter();
      const shown = runtimeReports(rate, ranges, 10).map(({ time, completed }) => ({ time, speed: report(time, completed) }));
      expect(shown.filter(({ time }) => time < kSpeedWindowMs).every(({ speed }) => speed === 0)).toBe(true);
      const measured = shown.filter(({ speed }) => speed > 0);
      expect(measured.length).toBeGreaterThan(10);
      for (const { speed } of measured) expect(Math.abs(speed / rate - 1)).toBeLessThan(0.2);
    });
  }

  it("follows a change of rate within a few windows", () => {
    const report = createSpeedMeter();
    let completed = 0;
    let speed = 0;
    for (let time = 0; time <= 20_000; time += 100) {
      speed = report(time, completed);
      completed += time < 10_000 ? 100_000 : 400_000; // 1 MB/s, then 4 MB/s
      if (time === 9_900) expect(speed).toBeCloseTo(1_000_000, -3);
    }
    expect(speed / 4_000_000).toBeGreaterThan(0.95);
  });

  it("starts measuring afresh when the bytes go back, keeping the last speed meanwhile", () => {
    const report = createSpeedMeter();
    for (let time = 0; time <= 3000; time += 500) report(time, time * 1000); // 1 MB/s
    expect(report(3500, 100)).toBeCloseTo(1_000_000, -3);
    expect(report(4000, 500_000)).toBeCloseTo(1_000_000, -3);
    expect(report(5000, 3_000_000)).toBeCloseTo(1_000_000, -3); // 1.5 s since the restart: no new rate yet
    expect(report(5500, 4_000_100)).toBeCloseTo(0.7 * 1_000_000 + 0.3 * 2_000_000, -3);
  });
});
