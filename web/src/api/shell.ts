// The desktop shell's command bridge: one operation per command, as
// endpoints.ts has one per runtime route. Pages, stores and the runtime
// client call these; none of them names a command or touches the bridge
// itself. Command names and arguments are the shell's, byte for byte.
//
// The page runs inside the shell exactly when the shell has put the bridge on
// the window; every part of the interface asks isInsideShell() rather than
// looking for it itself. Outside the shell every command fails.
//
// open_url is also what the shell's own link rule calls for a link meant for
// a new window (see MarkdownLink), so an answer's links need no call here.

import { toError } from "../lib/errors";
import type { AvailableUpdate, PickedLocalFile, RuntimeConnection, UpdaterProgress, UpdaterProgressCallback } from "./types";

export interface ShellBridge {
  invoke(command: string, args?: object): Promise<unknown>;
}

declare global {
  interface Window {
    __VELMO_BRIDGE__?: ShellBridge;
  }
}

/**
 * While a download of the updater's runs, the shell dispatches on window a
 * CustomEvent of this name whose detail is an UpdaterProgress for that rid:
 * "Started" (data.contentLength, absent when the size is unknown), then
 * "Progress" per received piece (data.chunkLength), then "Finished".
 */
export const kUpdaterProgressEvent = "velmo:updater-progress";

function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELMO_BRIDGE__;
}

export function isInsideShell(): boolean {
  return shellBridge() !== undefined;
}

/** Runs a shell command; a rejection becomes an Error carrying the shell's text. */
async function invoke(command: string, args?: object): Promise<unknown> {
  const bridge = shellBridge();
  if (!bridge) throw new Error("桌面外壳不可用");
  try {
    return await bridge.invoke(command, args);
  } catch (failure) {
    throw toError(failure);
  }
}

/**
 * Where the runtime the shell supervises listens now, and its token; fails
 * with the shell's reason when it has none. `restart`: a shell that gave up on
 * its runtime starts it once more before it answers.
 */
export async function runtimeConnection(restart = false): Promise<RuntimeConnection> {
  const answer = (await invoke("runtime_connection", restart ? { restart: true } : undefined)) as
    | Partial<RuntimeConnection>
    | null;
  return { base_url: String(answer?.base_url ?? ""), token: String(answer?.token ?? "") };
}

export async function appVersion(): Promise<string> {
  return String(await invoke("app_version"));
}

/** The native open-file dialog; null when the user chose nothing. */
export async function pickLocalAttachment(): Promise<PickedLocalFile | null> {
  return ((await invoke("pick_local_attachment")) as PickedLocalFile | null) ?? null;
}

/** Opens an address with the system; the shell takes only the schemes in lib/externalLinks. */
export async function openUrl(url: string): Promise<void> {
  await invoke("open_url", { url });
}

export async function exitApp(code = 0): Promise<void> {
  await invoke("exit", { code });
}

/** Stops the runtime and starts the app again. */
export async function restartApp(): Promise<void> {
  await invoke("restart");
}

/** The newer version the updater found, or null when there is none. */
export async function checkUpdate(): Promise<AvailableUpdate | null> {
  return ((await invoke("check")) as AvailableUpdate | null) ?? null;
}

/**
 * Resolves once the update is downloaded, its signature verified and the new
 * version installed; its progress reaches `onProgress` meanwhile.
 */
export function downloadAndInstallUpdate(rid: number, onProgress: UpdaterProgressCallback): Promise<void> {
  return withUpdaterProgress(rid, onProgress, () => invoke("download_and_install", { rid }));
}

/** Downloads and verifies the update without installing it. */
export function downloadUpdate(rid: number, onProgress: UpdaterProgressCallback): Promise<void> {
  return withUpdaterProgress(rid, onProgress, () => invoke("download", { rid }));
}

/** Installs an update downloaded before. */
export async function installDownloadedUpdate(rid: number): Promise<void> {
  await invoke("install", { rid });
}

async function withUpdaterProgress(rid: number, onProgress: UpdaterProgressCallback, run: () => Promise<unknown>) {
  const listener = (event: Event) => {
    const progress = (event as CustomEvent<UpdaterProgress>).detail;
    if (progress && progress.rid === rid) onProgress(progress);
  };
  window.addEventListener(kUpdaterProgressEvent, listener);
  try {
    await run();
  } finally {
    window.removeEventListener(kUpdaterProgressEvent, listener);
  }
}
