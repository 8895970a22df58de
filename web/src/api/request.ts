// The one path from the interface to the runtime: every endpoint operation
// goes through runtimeRequest, which adds the headers, waits for readiness
// and turns failures into the user's message. Each request reports whether
// the runtime could be reached; one that could not makes the next request
// ask the shell where the runtime is now.

import { errorText, isAbort } from "../lib/errors";
import { nonEmptyText } from "../lib/text";
import { forgetConnection, getConnection } from "./connection";
import { ConnectionFailure, connectionLost, kConnectFailedMessage, reportReachability, unreachable } from "./reachability";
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
    if (failure instanceof ConnectionFailure) lost(connection, failure);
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
    lost(connection, connectionLost());
  }
  reportReachability(null);
  // A runtime started again on the same port expects another token.
  if (response.status === 401) forgetConnection(connection);
  if (!response.ok) throw new Error(await failureText(response));
  return response;
}

function lost(connection: RuntimeConnection, failure: ConnectionFailure): never {
  forgetConnection(connection);
  unreachable(failure);
}

/**
 * Asks the runtime once, without the readiness wait, whether it answers now,
 * and reports what it found. `restart`: the user asked to try again (see
 * getConnection).
 */
export async function checkRuntime({ restart = false } = {}): Promise<boolean> {
  let connection: RuntimeConnection;
  try {
    connection = await getConnection({ restart });
  } catch (failure) {
    reportReachability(new ConnectionFailure(errorText(failure), true));
    return false;
  }
  const up = await isRuntimeUp(connection);
  if (up) reportReachability(null);
  else forgetConnection(connection);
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
    unreachable(connectionLost());
  }
}

// The shell says why it has no runtime (it gave up starting one); asked to
// try again, it starts one more.
async function lookUpConnection(): Promise<RuntimeConnection> {
  try {
    return await getConnection();
  } catch (failure) {
    unreachable(new ConnectionFailure(errorText(failure), true));
  }
}

async function failureText(response: Response): Promise<string> {
  try {
    const body = (await response.json()) as { error?: unknown } | null;
    const text = nonEmptyText(body?.error);
    if (text !== undefined) return text;
  } catch {
    // An unreadable body counts as none.
  }
  return `本地运行时返回 ${response.status}`;
}
