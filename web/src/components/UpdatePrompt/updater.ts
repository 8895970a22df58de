// What the update prompt asks of the shell's updater: whether a newer
// version is published (respecting the user's skip and snooze), and
// downloading, installing and restarting into it with progress.

import { checkUpdate, downloadAndInstallUpdate, restartApp } from "../../api/shell";
import type { AvailableUpdate } from "../../api/types";
import { errorText } from "../../lib/errors";
import { kSkippedVersionKey, kSnoozedUntilKey } from "../../lib/storageKeys";

const kSnoozeMs = 86_400_000;
export const kFirstCheckDelayMs = 5_000;

export type CheckResult =
  | { kind: "none" }
  | { kind: "skipped" }
  | { kind: "snoozed" }
  | { kind: "available"; update: AvailableUpdate }
  | { kind: "error"; message: string };

export async function checkForUpdate(now: number = Date.now()): Promise<CheckResult> {
  try {
    const update = await checkUpdate();
    if (!update) return { kind: "none" };
    if (localStorage.getItem(kSkippedVersionKey) === update.version) return { kind: "skipped" };
    if (Number(localStorage.getItem(kSnoozedUntilKey) ?? 0) > now) return { kind: "snoozed" };
    return { kind: "available", update };
  } catch (failure) {
    return { kind: "error", message: errorText(failure) };
  }
}

/** No update is offered for a day. */
export function snoozeUpdates(now: number = Date.now()): void {
  localStorage.setItem(kSnoozedUntilKey, String(now + kSnoozeMs));
}

/** This version is never offered again; a later one is. */
export function skipVersion(version: string): void {
  localStorage.setItem(kSkippedVersionKey, version);
}

/** The update as the updater describes it now, for a new attempt; fails when there is none any more. */
export async function freshUpdate(): Promise<AvailableUpdate> {
  const update = await checkUpdate();
  if (!update) throw new Error("暂时找不到可安装的更新，请稍后再试");
  return update;
}

/** Downloads, verifies and installs the update, reporting whole percentages, then restarts. */
export async function installUpdate(update: AvailableUpdate, onProgress: (percent: number) => void): Promise<void> {
  let total = 0;
  let received = 0;
  await downloadAndInstallUpdate(update.rid, (progress) => {
    if (progress.event === "Started") {
      total = progress.data?.contentLength ?? 0;
    } else if (progress.event === "Progress") {
      received += progress.data?.chunkLength ?? 0;
      onProgress(total > 0 ? Math.round((received / total) * 100) : 0);
    }
  });
  await restartApp();
}
