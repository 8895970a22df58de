import { describe, expect, it } from "vitest";
import type { Chat } from "../api/types";
import { createChatsStore } from "./chatsStore";
import type { ChatsApi, ChatsDependencies } from "./chatsStore";

function chat(id: string, content = ""): Chat {
  const messages = content ? [{ id: "m", role: "assistant", content, created_at: "2026-01-01T00:00:00Z" }] : [];
  return { id, title: id, model: "m", created_at: "2026-01-01T00:00:00Z", updated_at: "2026-01-01T00:00:00Z", messages };
}

function fakeDependencies(overrides: Partial<ChatsApi> = {}): ChatsDependencies {
  const api: ChatsApi = {
    fetchChats: async () => [],
    requestChatRename: async () => undefined,
    requestChatDelete: async () => undefined,
    ...overrides,
  };
  return { api };
}

const ids = (chats: Chat[]) => chats.map((entry) => entry.id);

describe("chats store refresh", () => {
  it("keeps streaming chats: local copy when fetched, at the front when missing", async () => {
    const store = createChatsStore(fakeDependencies({ fetchChats: async () => [chat("a", "runtime"), chat("b"), chat("c")] }));
    store.setState({ chats: [chat("x", "partial x"), chat("a", "partial a"), chat("y", "partial y"), chat("b")] });
    for (const id of ["x", "a", "y"]) store.getState().setStreaming(id, true);

    await store.getState().refresh();

    const { chats } = store.getState();
    expect(ids(chats)).toEqual(["y", "x", "a", "b", "c"]);
    expect(chats[2].messages[0].content).toBe("partial a");
  });

  it("applies the result to the state at arrival, not the state when it started", async () => {
    let answer: (chats: Chat[]) => void = () => undefined;
    const store = createChatsStore(fakeDependencies({ fetchChats: () => new Promise((resolve) => (answer = resolve)) }));
    const refreshing = store.getState().refresh();
    store.getState().upsert(chat("new", "partial"), true);
    store.getState().setStreaming("new", true);
    answer([chat("old")]);
    await refreshing;
    expect(ids(store.getState().chats)).toEqual(["new", "old"]);
  });

  it("leaves the list unchanged when loading fails", async () => {
    const store = createChatsStore(fakeDependencies({ fetchChats: async () => Promise.reject(new Error("x")) }));
    store.setState({ chats: [chat("a")] });
    await expect(store.getState().refresh()).resolves.toBeUndefined();
    expect(ids(store.getState().chats)).toEqual(["a"]);
  });
});

describe("chats store changes", () => {
  it("renames through the runtime, then stores the trimmed title in place", async () => {
    const sent: string[] = [];
    const store = createChatsStore(fakeDependencies({ requestChatRename: async (_id, title) => void sent.push(title) }));
    store.setState({ chats: [chat("a"), chat("b")] });
    await store.getState().rename("b", "  新名字 ");
    expect(sent).toEqual(["  新名字 "]);
    expect(store.getState().chats.map((entry) => entry.title)).toEqual(["a", "新名字"]);
  });

  it("keeps the list when rename or delete fail, and raises the failure", async () => {
    const refuse = async () => Promise.reject(new Error("会话名称不能为空"));
    const store = createChatsStore(fakeDependencies({ requestChatRename: refuse, requestChatDelete: refuse }));
    store.setState({ chats: [chat("a")] });
    await expect(store.getState().rename("a", "x")).rejects.toThrow("会话名称不能为空");
    await expect(store.getState().remove("a")).rejects.toThrow("会话名称不能为空");
    expect(store.getState().chats).toEqual([chat("a")]);
  });

  it("removes a chat after the runtime deleted it", async () => {
    const store = createChatsStore(fakeDependencies());
    store.setState({ chats: [chat("a"), chat("b")] });
    await store.getState().remove("a");
    expect(ids(store.getState().chats)).toEqual(["b"]);
  });

  it("upserts in place, or at the front when new or asked to", () => {
    const store = createChatsStore(fakeDependencies());
    store.setState({ chats: [chat("a"), chat("b"), chat("c")] });
    store.getState().upsert(chat("b", "changed"));
    expect(ids(store.getState().chats)).toEqual(["a", "b", "c"]);
    expect(store.getState().chats[1].messages[0].content).toBe("changed");
    store.getState().upsert(chat("c"), true);
    store.getState().upsert(chat("d"));
    expect(ids(store.getState().chats)).toEqual(["d", "c", "a", "b"]);
  });

  it("registers, runs and removes stream stop actions", () => {
    const store = createChatsStore(fakeDependencies());
    const stopped: string[] = [];
    store.getState().setStreaming("a", true);
    store.getState().setStreamAborter("a", () => stopped.push("a"));
    store.getState().abortStream("a");
    store.getState().abortStream("unknown");
    store.getState().setStreamAborter("a");
    store.getState().setStreaming("a", false);
    store.getState().abortStream("a");
    expect(stopped).toEqual(["a"]);
    expect(store.getState().streamingChatIds).toEqual({});
  });
});
