// A scripted stand-in for the runtime behind window.fetch: each route answers
// from a handler; every request is recorded with its headers and body.

import { vi } from "vitest";

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
}

export type RouteHandler = (request: RecordedRequest) => Response | Promise<Response>;

export function jsonResponse(value: unknown, status = 200): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { "Content-Type": "application/json; charset=utf-8" },
  });
}

/** A body that delivers the given pieces as separate chunks. */
export function chunkedBody(pieces: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const piece of pieces) controller.enqueue(typeof piece === "string" ? encoder.encode(piece) : piece);
      controller.close();
    },
  });
}

/** Routes are keyed "METHOD /path" or "/path"; unmatched requests go to fallback. */
export function installFakeFetch(routes: Record<string, RouteHandler>, fallback?: RouteHandler) {
  const requests: RecordedRequest[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const method = init.method ?? "GET";
    const headers = { ...(init.headers as Record<string, string> | undefined) };
    const request: RecordedRequest = { url, method, headers, body: init.body as string | undefined };
    requests.push(request);
    if (init.signal?.aborted) throw abortFailure();
    const path = new URL(url).pathname;
    const handler = routes[`${method} ${path}`] ?? routes[path];
    const answer = handler ?? fallback;
    if (!answer) return new Response("not found", { status: 404 });
    return abortable(await answer(request), init.signal ?? undefined);
  });
  vi.stubGlobal("fetch", fetchMock);
  return { requests, fetchMock };
}

const abortFailure = () => new DOMException("The operation was aborted.", "AbortError");

/** Like a browser, a fired signal makes the body being read fail with AbortError. */
function abortable(response: Response, signal?: AbortSignal): Response {
  if (!signal || !response.body) return response;
  const reader = response.body.getReader();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      signal.addEventListener("abort", () => {
        controller.error(abortFailure());
        void reader.cancel().catch(() => undefined);
      });
    },
    async pull(controller) {
      try {
        const { done, value } = await reader.read();
        if (signal.aborted) return;
        if (done) controller.close();
        else controller.enqueue(value);
      } catch (failure) {
        if (!signal.aborted) controller.error(failure);
      }
    },
  });
  return new Response(body, { status: response.status, headers: response.headers });
}
