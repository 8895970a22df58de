// Text forms of byte counts and of the time since a chat last changed.

import { kGiB, kKiB, kMiB } from "./byteUnits";

/** Rounds to one decimal, halves away from zero (counts here are never negative). */
function oneDecimal(value: number): string {
  return (Math.round(value * 10) / 10).toFixed(1);
}

function scaled(value: number, unit: string): string {
  return `${value >= 10 ? String(Math.round(value)) : oneDecimal(value)} ${unit}`;
}

export function formatBytes(count: number): string {
  if (!Number.isFinite(count) || count < 0) return "—";
  if (count === 0) return "0 B";
  if (count < kKiB) return `${count} B`;
  const kibibytes = count / kKiB;
  if (kibibytes < 1024) return scaled(kibibytes, "KB");
  const gibibytes = count / kGiB;
  if (gibibytes >= 1) return scaled(gibibytes, "GB");
  return scaled(count / kMiB, "MB");
}

const kMinute = 60_000;
const kHour = 3_600_000;
const kDay = 86_400_000;

/** Parses RFC 3339 times; the runtime writes up to nine fractional digits. */
export function parseTimestamp(text: string): number {
  const trimmed = text.replace(/(\.\d{3})\d+/, "$1");
  return Date.parse(trimmed);
}

export function formatRelativeTime(timestamp: string, now: number = Date.now()): string {
  const time = parseTimestamp(timestamp);
  if (Number.isNaN(time)) return "";
  const elapsed = now - time;
  if (elapsed < kMinute) return "刚刚";
  if (elapsed < kHour) return `${Math.floor(elapsed / kMinute)} 分钟`;
  if (elapsed < kDay) return `${Math.floor(elapsed / kHour)} 小时`;
  return `${Math.floor(elapsed / kDay)} 天`;
}
