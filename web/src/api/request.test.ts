import { describe, expect, it } from "vitest";
import { vi } from "vitest";
import {
  fetchAttachment,
  fetchChat,
  fetchChats,
  fetchModels,
  requestChatRename,
  streamModelPull,
  streamQuestion,
  streamVisionPull,
} from "./endpoints";
import { kReconnectingMessage, onReachability } from "./reachability";
import { checkRuntime, kConnectFailedMessage, kUnreadableAnswerMessage } from "./request";
import { chunkedBody, installFakeFetch, jsonResponse } from "../test/fakeFetch";

const healthy = { "/v1/health": () => jsonResponse({ status: "ready" }) };

describe("connection", () => {
  it("outside the shell talks to the development address without a token", async () => {
    const { requests } = installFakeFetch({ ...healthy, "/v1/chats": () => jsonResponse({ chats: [] }) });
    await fetchChats();
    expect(requests.map((request) => request.url)).toEqual([
      "http://127.0.0.1:11588/v1/health",
      "http://127.0.0.1:11588/v1/chats",
    ]);
    for (const request of requests) {
      expect(request.headers).toEqual({ "Content-Type": "application/json" });
    }
  });

  it("inside the shell asks runtime_connection once and sends the bearer token", async () => {
    const invoke = vi.fn(async () => ({ base_url: "http://127.0.0.1:40001", token: "vm_abc" }));
    window.__VELMO_BRIDGE__ = { invoke };
    const { requests } = installFakeFetch({ ...healthy, "/v1/chats": () => jsonResponse({}) });
    await Promise.all([fetchChats(), fetchChats()]);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith("runtime_connection", undefined);
    expect(requests.every((request) => request.url.startsWith("http://127.0.0.1:40001/v1/"))).toBe(true);
    expect(requests.every((request) => request.headers.Authorization === "Bearer vm_abc")).toBe(true);
  });

  it("asks the shell again after it gave no connection, and a retry asks it to start the runtime", async () => {
    const answers: (() => Promise<unknown>)[] = [
      () => Promise.reject("本地运行时多次启动失败，已停止自动重试。本地运行时意外退出（退出码 1）"),
      () => Promise.resolve({ base_url: "http://127.0.0.1:40001", token: "vm_abc" }),
    ];
    const invoke = vi.fn((_command: string, _args?: object) => answers.shift()!());
    window.__VELMO_BRIDGE__ = { invoke };
    installFakeFetch({ ...healthy, "/v1/chats": () => jsonResponse({ chats: [] }) });
    await expect(fetchChats()).rejects.toThrow("本地运行时多次启动失败");
    expect(await checkRuntime({ restart: true })).toBe(true);
    expect(invoke.mock.calls).toEqual([["runtime_connection", undefined], ["runtime_connection", { restart: true }]]);
    await expect(fetchChats()).resolves.toEqual([]);
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it("follows the shell to a runtime started again: a new address and token after one stops answering", async () => {
    const connections = [
      { base_url: "http://127.0.0.1:40001", token: "vm_old" },
      { base_url: "http://127.0.0.1:40002", token: "vm_new" },
    ];
    const invoke = vi.fn(async () => connections.shift());
    window.__VELMO_BRIDGE__ = { invoke };
    let oldAlive = true;
    const { requests } = installFakeFetch({}, (request) => {
      if (request.url.startsWith("http://127.0.0.1:40001/") && !oldAlive) throw new TypeError("Failed to fetch");
      return jsonResponse(request.url.endsWith("/v1/health") ? { status: "ready" } : { chats: [] });
    });
    await fetchChats();
    oldAlive = false;
    await expect(fetchChats()).rejects.toThrow(kReconnectingMessage);
    requests.length = 0;
    await fetchChats();
    expect(invoke).toHaveBeenCalledTimes(2);
    // The new runtime is waited for before it is used, with its own token.
    expect(requests.map((request) => [request.url, request.headers.Authorization])).toEqual([
      ["http://127.0.0.1:40002/v1/health", "Bearer vm_new"],
      ["http://127.0.0.1:40002/v1/chats", "Bearer vm_new"],
    ]);
  });

  it("a refused token inside the shell makes the next request ask for the connection again", async () => {
    const invoke = vi.fn(async () => ({ base_url: "http://127.0.0.1:40001", token: "vm_abc" }));
    window.__VELMO_BRIDGE__ = { invoke };
    installFakeFetch({ ...healthy, "/v1/chats": () => jsonResponse({ error: "本地运行时认证失败" }, 401) });
    await expect(fetchChats()).rejects.toThrow("本地运行时认证失败");
    await expect(fetchChats()).rejects.toThrow("本地运行时认证失败");
    expect(invoke).toHaveBeenCalledTimes(2);
  });
});

describe("runtimeRequest failures", () => {
  const cases: { name: string; answer: () => Response; message: string }[] = [
    { name: "404 without a body", answer: () => new Response("", { status: 404 }), message: "本地运行时返回 404" },
    { name: "400 with an error text", answer: () => jsonResponse({ error: "请求格式错误" }, 400), message: "请求格式错误" },
    { name: "500 with an empty error", answer: () => jsonResponse({ error: "" }, 500), message: "本地运行时返回 500" },
    { name: "502 with a plain-text body", answer: () => new Response("bad gateway", { status: 502 }), message: "本地运行时返回 502" },
    { name: "409 with a JSON null body", answer: () => jsonResponse(null, 409), message: "本地运行时返回 409" },
  ];
  for (const { name, answer, message } of cases) {
    it(`${name} gives "${message}"`, async () => {
      installFakeFetch({ ...healthy, "/v1/chats/a": answer });
      await expect(fetchChat("a")).rejects.toThrow(message);
    });
  }

  it("a request that cannot connect gives the connection message", async () => {
    installFakeFetch({
      ...healthy,
      "/v1/chats": () => {
        throw new TypeError("Failed to fetch");
      },
    });
    await expect(fetchChats()).rejects.toThrow(kConnectFailedMessage);
  });

  it("a cancelled request passes the platform's abort failure through", async () => {
    installFakeFetch({ ...healthy });
    const controller = new AbortController();
    controller.abort();
    const failure = await streamModelPull("m", controller.signal, () => undefined).catch((error) => error);
    expect(failure).toBeInstanceOf(DOMException);
    expect((failure as DOMException).name).toBe("AbortError");
  });
});

describe("reachability", () => {
  function listen() {
    const reports: ({ message: string; retryable: boolean } | null)[] = [];
    const stop = onReachability((failure) => reports.push(failure && { message: failure.message, retryable: failure.retryable }));
    return { reports, stop };
  }

  it("reports a runtime that cannot be reached, and one that answers again, even with a refusal", async () => {
    let down = true;
    installFakeFetch({
      ...healthy,
      "/v1/chats": () => {
        if (down) throw new TypeError("Failed to fetch");
        return jsonResponse({ error: "读取会话失败" }, 500);
      },
    });
    const { reports, stop } = listen();
    await expect(fetchChats()).rejects.toThrow(kConnectFailedMessage);
    down = false;
    await expect(fetchChats()).rejects.toThrow("读取会话失败");
    stop();
    expect(reports).toEqual([
      { message: kConnectFailedMessage, retryable: true },
      null,
    ]);
  });

  it("a shell that gives no connection is reported with its reason, as worth asking again", async () => {
    window.__VELMO_BRIDGE__ = { invoke: () => Promise.reject("运行时未启动") };
    const { reports, stop } = listen();
    await expect(fetchChats()).rejects.toThrow("运行时未启动");
    stop();
    expect(reports).toEqual([{ message: "运行时未启动", retryable: true }]);
  });

  const bodyCases = [
    { name: "cut off", body: () => new ReadableStream({ start: (stream) => stream.error(new TypeError("network error")) }), message: kConnectFailedMessage },
    { name: "garbled", body: () => "{not json", message: kUnreadableAnswerMessage },
  ];
  for (const { name, body, message } of bodyCases) {
    it(`a ${name} answer body fails with "${message}"`, async () => {
      installFakeFetch({ ...healthy, "/v1/chats": () => new Response(body()) });
      await expect(fetchChats()).rejects.toThrow(message);
    });
  }
});

describe("endpoint operations", () => {
  it("percent-encodes chat ids as one path segment", async () => {
    const { requests } = installFakeFetch({
      ...healthy,
      "PATCH /v1/chats/a%2Fb%20c": () => jsonResponse({ ok: true }),
      "/v1/chats/a%2Fb%20c/messages/m%201/attachments/2": () =>
        new Response(new Uint8Array([1, 2, 3]), { headers: { "Content-Type": "image/png" } }),
    });
    await requestChatRename("a/b c", "新名字");
    const blob = await fetchAttachment("a/b c", "m 1", 2);
    expect(requests[1]).toMatchObject({ method: "PATCH", body: JSON.stringify({ title: "新名字" }) });
    expect(blob.type).toBe("image/png");
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
  });

  it("lists default to empty when the key is missing", async () => {
    installFakeFetch({ ...healthy, "/v1/chats": () => jsonResponse({}), "/v1/models": () => jsonResponse({}) });
    expect(await fetchChats()).toEqual([]);
    expect(await fetchModels()).toEqual([]);
  });

  it("sends questions with the attachments list and hands every event over", async () => {
    const { requests } = installFakeFetch({
      ...healthy,
      "POST /v1/chats/c1/messages": () =>
        new Response(chunkedBody(['{"type":"loading"}\n{"type":"mess', 'age","content":"你好"}\n{"type":"done"}'])),
    });
    const events: unknown[] = [];
    const upload = { name: "a.txt", media_type: "text/plain", data: "YQ==" };
    await streamQuestion("c1", "问题", "qwen3-1.7b-q4", [upload], new AbortController().signal, (event) =>
      events.push(event),
    );
    expect(JSON.parse(requests[1].body ?? "")).toEqual({
      content: "问题",
      model: "qwen3-1.7b-q4",
      attachments: [upload],
    });
    expect(events).toEqual([{ type: "loading" }, { type: "message", content: "你好" }, { type: "done" }]);
  });
});

describe("download streams", () => {
  function pullRoute(path: string, lines: string) {
    return installFakeFetch({ ...healthy, [`POST ${path}`]: () => new Response(chunkedBody([lines])) });
  }

  it("reports progress as numbers, treating missing and empty values as 0", async () => {
    pullRoute(
      "/v1/models/pull",
      '{"completed":1,"percent":33,"total":3,"type":"progress"}\n' +
        '{"completed":"2","percent":null,"type":"progress"}\n' +
        '{"completed":"","percent":100,"total":3,"type":"progress"}\n{"type":"done"}\n',
    );
    const reports: number[][] = [];
    await streamModelPull("m", new AbortController().signal, (...report) => reports.push(report));
    expect(reports).toEqual([
      [33, 1, 3],
      [0, 2, 0],
      [100, 0, 3],
    ]);
  });

  const errorCases = [
    { path: "/v1/models/pull", pull: streamModelPull, line: '{"error":"未知模型","type":"error"}', message: "未知模型" },
    { path: "/v1/models/pull", pull: streamModelPull, line: '{"type":"error"}', message: "模型下载失败" },
    { path: "/v1/models/pull-vision", pull: streamVisionPull, line: '{"error":"","type":"error"}', message: "图片识别组件下载失败" },
  ];
  for (const { path, pull, line, message } of errorCases) {
    it(`an error line ${line} on ${path} fails with "${message}"`, async () => {
      pullRoute(path, `${line}\n`);
      await expect(pull("m", new AbortController().signal, () => undefined)).rejects.toThrow(message);
    });
  }

  it("cancelling while the body is read ends with the abort failure", async () => {
    const controller = new AbortController();
    const encoder = new TextEncoder();
    installFakeFetch({
      ...healthy,
      "POST /v1/models/pull": () =>
        new Response(
          new ReadableStream({
            start(stream) {
              stream.enqueue(encoder.encode('{"completed":1,"percent":1,"total":100,"type":"progress"}\n'));
              controller.signal.addEventListener("abort", () =>
                stream.error(new DOMException("The operation was aborted.", "AbortError")),
              );
            },
          }),
        ),
    });
    const pulled = streamModelPull("m", controller.signal, () => controller.abort());
    await expect(pulled).rejects.toMatchObject({ name: "AbortError" });
  });
});
