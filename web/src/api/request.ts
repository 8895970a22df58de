// The one path from the interface to the runtime: every endpoint operation
// goes through runtimeRequest, which adds the headers, waits for readiness
// and turns failures into the user's message. Each request reports whether
// the runtime could be reached.

import { errorText, isAbort } from "../lib/errors";
import { getConnection } from "./connection";
import { ConnectionFailure, kConnectFailedMessage, reportReachability, unreachable } from "./reachability";
import { authHeaders, ensureRuntimeReady, isRuntimeUp } from "./readiness";
import type { RuntimeConnection } from "./types";

export { kConnectFailedMessage };
export const kUnreadableAnswerMessage = "本地服务返回的内容无法读取";

export interface RequestOptions {
  method?: string;
  body?: string;
  signal?: AbortSignal;
  headers?: Record<string, string>;
}

export async function runtimeRequest(path: string, options: RequestOptions = {}): Promise<Response> {
  const connection = await lookUpConnection();
  const headers = { ...options.headers, ...authHeaders(connection) };
  try {
    await ensureRuntimeReady(connection);
  } catch (failure) {
    if (failure instanceof ConnectionFailure) unreachable(failure);
    throw failure;
  }
  let response: Response;
  try {
    response = await fetch(`${connection.base_url}${path}`, {
      method: options.method ?? "GET",
      body: options.body,
      signal: options.signal,
      headers,
    });
  } catch (failure) {
    if (options.signal?.aborted) throw failure;
    unreachable(new ConnectionFailure(kConnectFailedMessage, true));
  }
  reportReachability(null);
  if (!response.ok) throw new Error(await failureText(response));
  return response;
}

/** Asks the runtime once, without the readiness wait, whether it answers now; reports what it found. */
export async function checkRuntime(): Promise<boolean> {
  let connection: RuntimeConnection;
  try {
    connection = await getConnection();
  } catch {
    return false;
  }
  const up = await isRuntimeUp(connection);
  if (up) reportReachability(null);
  return up;
}

/** A successful answer's JSON body; a body cut off or garbled fails in the user's words. */
export async function readJson<T>(response: Response): Promise<T> {
  const text = await readBody(() => response.text());
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new Error(kUnreadableAnswerMessage);
  }
}

export function readBytes(response: Response): Promise<ArrayBuffer> {
  return readBody(() => response.arrayBuffer());
}

async function readBody<T>(read: () => Promise<T>): Promise<T> {
  try {
    return await read();
  } catch (failure) {
    if (isAbort(failure)) throw failure;
    unreachable(new ConnectionFailure(kConnectFailedMessage, true));
  }
}

// The shell's failure to name the runtime stays for the page's life, so
// asking again cannot help.
async function lookUpConnection(): Promise<RuntimeConnection> {
  try {
    return await getConnection();
  } catch (failure) {
    unreachable(new ConnectionFailure(errorText(failure), false));
  }
}

async function failureText(response: Response): Promise<string> {
  try {
    const body = (await response.json()) as { error?: unknown } | null;
    if (body && typeof body.error === "string" && body.error !== "") return body.error;
  } catch {
    // An unreadable body counts as none.
  }
  return `本地运行时返回 ${response.status}`;
}
