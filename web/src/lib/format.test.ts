import { describe, expect, it } from "vitest";
import { kGiB } from "./byteUnits";
import { formatBytes, formatRelativeTime } from "./format";

describe("formatBytes", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10_239, "10.0 KB"],
    [10_240, "10 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [10.5 * 1024 * 1024, "11 MB"],
    [1023.96 * 1024 * 1024, "1024 MB"],
    [8 * kGiB, "8.0 GB"],
    [16 * kGiB, "16 GB"],
    [1282439264, "1.2 GB"],
    [2740937888 + 675569344, "3.2 GB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
  ];
  for (const [count, text] of cases) {
    it(`${count} → ${text}`, () => expect(formatBytes(count)).toBe(text));
  }
});

describe("formatRelativeTime", () => {
  const now = Date.parse("2026-07-18T12:00:00Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const cases: [string, string, string][] = [
    ["59 seconds", ago(59_000), "刚刚"],
    ["in the future", ago(-3_600_000), "刚刚"],
    ["61 seconds", ago(61_000), "1 分钟"],
    ["59 minutes 59 seconds", ago(3_599_000), "59 分钟"],
    ["one hour", ago(3_600_000), "1 小时"],
    ["23 hours 59 minutes", ago(86_340_000), "23 小时"],
    ["one day", ago(86_400_000), "1 天"],
    ["400 days", ago(400 * 86_400_000), "400 天"],
    ["nine fractional digits", "2026-07-18T11:58:00.123456789Z", "1 分钟"],
    ["no fraction", "2026-07-18T09:00:00Z", "3 小时"],
  ];
  for (const [name, stamp, text] of cases) {
    it(`${name} → ${text}`, () => expect(formatRelativeTime(stamp, now)).toBe(text));
  }
});
