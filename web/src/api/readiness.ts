// Waiting for the runtime to answer its health check. The runtime may still be
// starting when the page loads, so probes are repeated on a fixed schedule;
// one wait is shared by every request made while it runs.

import { isInsideShell } from "./shell";
import { ConnectionFailure } from "./reachability";
import type { RuntimeConnection } from "./types";

export const kReadinessDelays = [100, 150, 200, 250, 300, 400, 500, 600, 750, 900, 1000, 1000];
export const kAuthFailedMessage = "本地服务认证失败，请重新启动Velmo";
export const kStartFailedMessage = "本地服务启动失败，请退出Velmo后重新打开";

class AuthenticationFailure extends Error {}

export function authHeaders(connection: RuntimeConnection): Record<string, string> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (connection.token) headers.Authorization = `Bearer ${connection.token}`;
  return headers;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function waitForRuntime(connection: RuntimeConnection): Promise<void> {
  const headers = authHeaders(connection);
  for (let attempt = 0; ; attempt++) {
    try {
      if (await probe(connection, headers)) return;
    } catch (failure) {
      // Inside the shell a refused token is one of a runtime that was
      // started again since: asking the shell anew helps.
      if (failure instanceof AuthenticationFailure) throw new ConnectionFailure(kAuthFailedMessage, isInsideShell());
    }
    if (attempt >= kReadinessDelays.length) throw new ConnectionFailure(kStartFailedMessage, true);
    await sleep(kReadinessDelays[attempt]);
  }
}

async function probe(connection: RuntimeConnection, headers: Record<string, string>): Promise<boolean> {
  const response = await fetch(`${connection.base_url}/v1/health`, { headers });
  if (response.status === 401) throw new AuthenticationFailure();
  return response.ok;
}

/** One probe, without the wait: whether the runtime answers right now. */
export async function isRuntimeUp(connection: RuntimeConnection): Promise<boolean> {
  try {
    return await probe(connection, authHeaders(connection));
  } catch {
    return false;
  }
}

let sharedWait: { connection: RuntimeConnection; wait: Promise<void> } | null = null;

/**
 * The single-flight wait for one connection: kept once it succeeded,
 * forgotten when it failed. A new connection (a runtime started again) is
 * waited for anew.
 */
export function ensureRuntimeReady(connection: RuntimeConnection): Promise<void> {
  if (sharedWait?.connection === connection) return sharedWait.wait;
  const wait = waitForRuntime(connection);
  const entry = { connection, wait };
  sharedWait = entry;
  wait.catch(() => {
    if (sharedWait === entry) sharedWait = null;
  });
  return wait;
}

/** Tests only: forget a successful wait. */
export function resetReadinessForTests(): void {
  sharedWait = null;
}
