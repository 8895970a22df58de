// The send and regenerate flows through the page, against the in-memory
// runtime: stopping while the files are still being read, the waiting-in-line
// status, and an answer's stored reason under it.

import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Chat, Message } from "../../../api/types";
import { kCatalog } from "../../../test/catalog";
import { installFakeRuntime } from "../../../test/fakeRuntime";
import type { FakeRuntimeOptions } from "../../../test/fakeRuntime";
import { renderAt } from "../../../test/renderApp";

// Reading a file for sending waits until the test lets it finish.
const reading = vi.hoisted(() => ({ release: () => {} }));
vi.mock("../../../lib/fileReading", async (original) => ({
  ...(await original<typeof import("../../../lib/fileReading")>()),
  readFileAsBase64: () => new Promise<string>((done) => (reading.release = () => done("cGRm"))),
}));

afterEach(() => reading.release());

const question = (content: string): Message => ({ id: "q1", role: "user", content, created_at: "2026-12-01T10:00:00Z" });
const storedAnswer = (content: string, extra: Partial<Message> = {}): Message => ({
  id: "a1",
  role: "assistant",
  content,
  thinking: "",
  created_at: "2026-12-01T10:00:01Z",
  ...extra,
});
const chat = (messages: Message[]): Chat => ({
  id: "c1",
  title: "已有的会话",
  model: "lite",
  created_at: "2026-12-01T10:00:00Z",
  updated_at: "2026-12-01T10:00:01Z",
  messages,
});

const field = () => screen.getByLabelText("问题") as HTMLTextAreaElement;

/** An answer stream whose events the test sends one by one. */
function scriptedStream() {
  const encoder = new TextEncoder();
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (opened) => void (controller = opened) });
  return {
    response: () => new Response(body, { headers: { "Content-Type": "application/x-ndjson" } }),
    send: (event: object) => controller.enqueue(encoder.encode(`${JSON.stringify(event)}\n`)),
    end: () => controller.close(),
  };
}

async function openChat(messages: Message[], answer?: FakeRuntimeOptions["answer"]) {
  const runtime = installFakeRuntime({ models: kCatalog, chats: [chat(messages)], answer });
  renderAt("/c/c1");
  await waitFor(() => expect(field().placeholder).toBe("输入问题…"));
  return runtime;
}

const posts = (runtime: ReturnType<typeof installFakeRuntime>, path: string) =>
  runtime.requests.filter((request) => request.method === "POST" && request.url.endsWith(path));

describe("stopping", () => {
  it("works while the files are still being read: nothing is sent and the question comes back whole", async () => {
    const runtime = await openChat([question("之前的问题"), storedAnswer("之前的回答")]);
    const input = document.querySelector<HTMLInputElement>(".composer input[type=file]")!;
    fireEvent.change(input, { target: { files: [new File(["%PDF"], "报告.pdf", { type: "application/pdf" })] } });
    await screen.findByText("报告.pdf");
    fireEvent.change(field(), { target: { value: "总结这个文件" } });
    fireEvent.click(screen.getByRole("button", { name: "发送" }));

    fireEvent.click(await screen.findByRole("button", { name: "停止生成" }));
    reading.release();
    await screen.findByRole("button", { name: "发送" });
    expect(posts(runtime, "/v1/chats/c1/messages")).toEqual([]);
    expect(posts(runtime, "/v1/chats/c1/stop")).toHaveLength(1);
    expect(screen.getByText("报告.pdf")).toBeTruthy();
    expect(field().value).toBe("总结这个文件");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("waiting in line", () => {
  it("shows the queue status from queued until the answer's turn comes", async () => {
    const stream = scriptedStream();
    await openChat([], () => stream.response());
    fireEvent.change(field(), { target: { value: "排队的问题" } });
    fireEvent.click(screen.getByRole("button", { name: "发送" }));

    stream.send({ type: "loading" });
    stream.send({ type: "generating" });
    stream.send({ type: "queued" });
    const indicator = () => document.querySelector(".waiting-indicator")?.textContent;
    await waitFor(() => expect(indicator()).toBe("排队中：等待其他会话的回答完成"));
    stream.send({ type: "generating" });
    await waitFor(() => expect(indicator()).toBe("正在本机加载模型"));
    stream.send({ content: "轮到我了", type: "message" });
    await waitFor(() => expect(indicator()).toBeUndefined());
    stream.end();
    await screen.findByRole("button", { name: "发送" });
  });
});

describe("an answer's stored reason", () => {
  it("shows under the partial answer, with 重新生成 in words, and goes with the regenerated answer", async () => {
    const reason = "回答已中断：推理引擎已为其他会话重新加载";
    const stream = scriptedStream();
    const runtime = await openChat([question("问题"), storedAnswer("回答了一半", { error: reason })], () => stream.response());
    const answer = (await screen.findByText("回答了一半")).closest("article")!;
    expect(within(answer).getByText(reason)).toBeTruthy();
    expect(within(answer).getByRole("button", { name: "重新生成" }).textContent).toContain("重新生成");

    runtime.state.chats = [chat([question("问题"), storedAnswer("完整的回答")])];
    fireEvent.click(within(answer).getByRole("button", { name: "重新生成" }));
    stream.send({ content: "完整的回答", type: "message" });
    stream.end();
    await screen.findByText("完整的回答");
    await screen.findByRole("button", { name: "发送" });
    expect(screen.queryByText(reason)).toBeNull();
  });
});

describe("a refused regeneration", () => {
  it("shows the answer it would have replaced again, with the refusal", async () => {
    // Without an answer handler the in-memory runtime refuses with "模型尚未安装".
    await openChat([question("问题"), storedAnswer("之前的回答")]);
    const answer = (await screen.findByText("之前的回答")).closest("article")!;
    fireEvent.click(within(answer).getByRole("button", { name: "重新生成" }));
    expect((await screen.findByRole("alert")).textContent).toBe("模型尚未安装");
    await within(document.querySelector<HTMLElement>(".messages")!).findByText("之前的回答");
    expect(document.querySelector(".answer-problem")).toBeNull();
    // The old answer is back, but no new answer arrived to be read out.
    expect(document.querySelector("[aria-live=polite]")!.textContent).toBe("");
  });
});

describe("stopping a regenerated answer", () => {
  it("keeps its partial text without the reason of the answer it replaced", async () => {
    const reason = "回答已中断：推理引擎已为其他会话重新加载";
    const stream = scriptedStream();
    await openChat([question("问题"), storedAnswer("回答了一半", { error: reason })], () => stream.response());
    const answer = (await screen.findByText("回答了一半")).closest("article")!;
    fireEvent.click(within(answer).getByRole("button", { name: "重新生成" }));
    stream.send({ content: "新的回答", type: "message" });
    await screen.findByText("新的回答");
    fireEvent.click(screen.getByRole("button", { name: "停止生成" }));
    await screen.findByRole("button", { name: "发送" });
    expect(within(answer).getByText("新的回答")).toBeTruthy();
    expect(screen.queryByText(reason)).toBeNull();
  });
});

describe("a failed answer's reason", () => {
  it("shows once: under the answer when the runtime stored it, not in the banner too", async () => {
    const reason = "推理引擎启动失败";
    const stream = scriptedStream();
    const runtime = await openChat([], () => stream.response());
    fireEvent.change(field(), { target: { value: "会失败的问题" } });
    fireEvent.click(screen.getByRole("button", { name: "发送" }));
    stream.send({ type: "generating" });
    stream.send({ error: reason, type: "error" });
    expect((await screen.findByRole("alert")).textContent).toBe(reason);

    runtime.state.chats = [chat([question("会失败的问题"), storedAnswer("", { error: reason })])];
    stream.end();
    await screen.findByText(`未生成回答：${reason}`);
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});
