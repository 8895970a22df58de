// The one path from the interface to the runtime: every endpoint operation
// goes through runtimeRequest, which adds the headers, waits for readiness
// and turns failures into the user's message.

import { getConnection } from "./connection";
import { authHeaders, ensureRuntimeReady } from "./readiness";

export const kConnectFailedMessage = "无法连接本地服务，请退出Velmo后重新打开";

export interface RequestOptions {
  method?: string;
  body?: string;
  signal?: AbortSignal;
  headers?: Record<string, string>;
}

export async function runtimeRequest(path: string, options: RequestOptions = {}): Promise<Response> {
  const connection = await getConnection();
  const headers = { ...options.headers, ...authHeaders(connection) };
  await ensureRuntimeReady(connection);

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
    throw new Error(kConnectFailedMessage);
  }
  if (!response.ok) throw new Error(await failureText(response));
  return response;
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
