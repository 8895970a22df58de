// The desktop shell's command bridge. The page runs inside the shell exactly
// when the shell has put this object on the window; every part of the
// interface asks isInsideShell() rather than looking for it itself.

import { toError } from "../lib/errors";

export interface ShellBridge {
  invoke(command: string, args?: object): Promise<unknown>;
}

declare global {
  interface Window {
    __VELMO_BRIDGE__?: ShellBridge;
  }
}

export const kRuntimeConnectionCommand = "runtime_connection";
export const kAppVersionCommand = "app_version";

// The updater. `check` resolves to null or an update {rid, currentVersion,
// version, date, body, rawJson}; `download_and_install` with {rid} resolves
// once the update is downloaded, its signature verified and the new version
// installed; `restart` stops the runtime and starts the app again.
//
// Progress of download_and_install reaches the page as DOM events: while the
// call runs, the shell dispatches on window a CustomEvent named
// kUpdaterProgressEvent whose detail is an UpdaterProgress for that rid:
// "Started" (data.contentLength, absent when the size is unknown), then
// "Progress" per received piece (data.chunkLength), then "Finished".
export const kCheckUpdateCommand = "check";
export const kDownloadAndInstallCommand = "download_and_install";
export const kRestartCommand = "restart";
export const kUpdaterProgressEvent = "velmo:updater-progress";

export interface UpdaterProgress {
  rid: number;
  event: "Started" | "Progress" | "Finished";
  data?: { contentLength?: number; chunkLength?: number };
}

export function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELMO_BRIDGE__;
}

export function isInsideShell(): boolean {
  return shellBridge() !== undefined;
}

/** Runs a shell command; a rejection becomes an Error carrying the shell's text. */
export async function invokeShell(command: string, args?: object): Promise<unknown> {
  const bridge = shellBridge();
  if (!bridge) throw new Error("桌面外壳不可用");
  try {
    return await bridge.invoke(command, args);
  } catch (failure) {
    throw toError(failure);
  }
}
