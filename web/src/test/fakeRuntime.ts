// An in-memory runtime behind window.fetch for component tests: chats, models
// with hand-driven download streams, settings and health. End-to-end tests
// use the real runtime instead.

import type { Chat, DevicePreference, Health, Model } from "../api/types";
import { installFakeFetch, jsonResponse } from "./fakeFetch";
import type { RecordedRequest, RouteHandler } from "./fakeFetch";

export interface PendingPull {
  modelId: string;
  progress(completed: number, total: number): void;
  finish(): void;
  fail(message: string): void;
}

export interface FakeRuntimeOptions {
  chats?: Chat[];
  models?: Model[];
  health?: Health | null;
  contextLength?: number | null;
  refuse?: Partial<Record<"list" | "rename" | "delete" | "settings" | "modelDelete", string>>;
  /** Renames and deletions wait until the test calls releaseChanges(). */
  holdChanges?: boolean;
  /** Model deletions wait until the test calls releaseModelDelete(). */
  holdModelDelete?: boolean;
  /** Every request fails to connect until the test calls connect(); disconnect() starts that again. */
  unreachable?: boolean;
  /** Answers a question or a regeneration (POST /v1/chats/{id}/messages or /regenerate); without it they are refused. */
  answer?: RouteHandler;
}

function chatIdOf(request: RecordedRequest): string {
  return decodeURIComponent(new URL(request.url).pathname.split("/")[3]);
}

export function installFakeRuntime(options: FakeRuntimeOptions = {}) {
  const state = {
    chats: structuredClone(options.chats ?? []),
    models: structuredClone(options.models ?? []),
    contextLength: options.contextLength === undefined ? 32768 : options.contextLength,
    device: "auto" as DevicePreference,
    pulls: [] as PendingPull[],
  };
  const refuse = options.refuse ?? {};
  const held: (() => void)[] = [];
  const releaseChanges = () => held.splice(0).forEach((release) => release());
  const heldModelDeletes: (() => void)[] = [];
  const releaseModelDelete = () => heldModelDeletes.splice(0).forEach((release) => release());
  let unreachable = options.unreachable ?? false;
  const encoder = new TextEncoder();

  const pullStream = (modelId: string) =>
    new ReadableStream<Uint8Array>({
      start(controller) {
        const send = (value: object) => controller.enqueue(encoder.encode(`${JSON.stringify(value)}\n`));
        state.pulls.push({
          modelId,
          progress: (completed, total) =>
            send({ completed, percent: Math.trunc((completed / total) * 100), total, type: "progress" }),
          finish() {
            state.models = state.models.map((model) =>
              model.id === modelId ? { ...model, installed: true, vision_installed: model.supports_image } : model,
            );
            send({ type: "done" });
            controller.close();
          },
          fail(message) {
            send({ error: message, type: "error" });
            controller.close();
          },
        });
      },
    });

  // One chat: read, renamed, deleted, asked, regenerated, stopped; its id is in the path.
  const changeChat = (request: RecordedRequest): Response | Promise<Response> => {
    const route = /^\/v1\/chats\/[^/]+(?:\/(messages|regenerate|stop))?$/.exec(new URL(request.url).pathname);
    if (!route) return new Response("", { status: 404 });
    const id = chatIdOf(request);
    const action = route[1];
    if (action === "stop") return jsonResponse({ ok: true });
    if (action !== undefined) return options.answer ? options.answer(request) : jsonResponse({ error: "模型尚未安装" }, 400);
    if (request.method === "GET") {
      const chat = state.chats.find((candidate) => candidate.id === id);
      return chat ? jsonResponse(chat) : jsonResponse({ error: "会话不存在" }, 404);
    }
    if (request.method === "PATCH") {
      if (refuse.rename) return jsonResponse({ error: refuse.rename }, 400);
      const title = JSON.parse(request.body ?? "{}").title;
      state.chats = state.chats.map((chat) => (chat.id === id ? { ...chat, title } : chat));
      return jsonResponse({ ok: true });
    }
    if (request.method !== "DELETE") return new Response("", { status: 405 });
    if (refuse.delete) return jsonResponse({ error: refuse.delete }, 404);
    state.chats = state.chats.filter((chat) => chat.id !== id);
    return jsonResponse({ ok: true });
  };

  // As the runtime does: CPU only makes the engine's device the CPU.
  const reportedHealth = (): Health => {
    const health = options.health ?? ({ status: "ready" } as Health);
    if (state.device !== "cpu" || !health.engine_device) return health;
    return { ...health, engine_device: "CPU", engine_device_memory_mib: 0 };
  };

  const fake = installFakeFetch({
    "GET /v1/health": () =>
      options.health === null ? new Response("", { status: 503 }) : jsonResponse(reportedHealth()),
    "GET /v1/settings": () =>
      state.contextLength === null
        ? jsonResponse({ error: "x" }, 500)
        : jsonResponse({ context_length: state.contextLength, device: state.device }),
    "PUT /v1/settings": (request) => {
      if (refuse.settings) return jsonResponse({ error: refuse.settings }, 400);
      const change = JSON.parse(request.body ?? "{}");
      state.contextLength = change.context_length;
      state.device = change.device ?? state.device;
      return jsonResponse({ context_length: state.contextLength, device: state.device });
    },
    "GET /v1/chats": () => (refuse.list ? jsonResponse({ error: refuse.list }, 500) : jsonResponse({ chats: state.chats })),
    "GET /v1/models": () => jsonResponse({ models: state.models }),
    "POST /v1/models/pull": (request) =>
      new Response(pullStream(JSON.parse(request.body ?? "{}").model), {
        headers: { "Content-Type": "application/x-ndjson" },
      }),
    "POST /v1/models/delete": async (request) => {
      if (options.holdModelDelete) await new Promise<void>((release) => heldModelDeletes.push(release));
      if (refuse.modelDelete) return jsonResponse({ error: refuse.modelDelete }, 400);
      const id = JSON.parse(request.body ?? "{}").model;
      state.models = state.models.map((model) =>
        model.id === id ? { ...model, installed: false, vision_installed: false } : model,
      );
      return jsonResponse({ ok: true });
    },
  }, (request) =>
    options.holdChanges && (request.method === "PATCH" || request.method === "DELETE")
      ? new Promise<Response>((resolve) => held.push(() => resolve(changeChat(request))))
      : changeChat(request),
  );
  const answer = fake.fetchMock.getMockImplementation()!;
  fake.fetchMock.mockImplementation(async (input, init) => {
    if (unreachable) throw new TypeError("Failed to fetch");
    return answer(input, init);
  });

  return { ...fake, state, releaseChanges, releaseModelDelete, connect: () => (unreachable = false), disconnect: () => (unreachable = true) };
}

export function chatRecord(id: string, title: string, updatedAt: string): Chat {
  return { id, title, model: "lite", created_at: updatedAt, updated_at: updatedAt, messages: [] };
}
