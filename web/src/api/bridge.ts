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
