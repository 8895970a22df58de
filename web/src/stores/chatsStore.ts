// The chat list shared by the sidebar and the chat page, plus which chats are
// receiving an answer right now and how to stop them. Every update reads the
// state at the moment it is applied, never a copy from before an await. The
// stop actions live beside the observable state, not in it: nothing draws
// them.

import { create } from "zustand";
import * as endpoints from "../api/endpoints";
import type { Chat } from "../api/types";
import { withKey } from "../lib/records";

export interface ChatsApi {
  fetchChats(): Promise<Chat[]>;
  requestChatRename(chatId: string, title: string): Promise<void>;
  requestChatDelete(chatId: string): Promise<void>;
}

export interface ChatsDependencies {
  api: ChatsApi;
}

export interface ChatsState {
  chats: Chat[];
  streamingChatIds: Record<string, true>;
  refresh(): Promise<void>;
  rename(chatId: string, title: string): Promise<void>;
  remove(chatId: string): Promise<void>;
  upsert(chat: Chat, toFront?: boolean): void;
  setStreaming(chatId: string, on: boolean): void;
  /** Registers how to stop the chat's running answer; without `stop`, forgets it. */
  setStreamAborter(chatId: string, stop?: () => void): void;
  abortStream(chatId: string): void;
}

/** The fetched list, with the local copies of streaming chats kept. */
export function mergeRefreshedChats(
  current: Chat[],
  fetched: Chat[],
  streaming: Record<string, true>,
): Chat[] {
  const localStreaming = new Map(current.filter((chat) => streaming[chat.id]).map((chat) => [chat.id, chat]));
  const merged = fetched.map((chat) => localStreaming.get(chat.id) ?? chat);
  const fetchedIds = new Set(fetched.map((chat) => chat.id));
  for (const chat of localStreaming.values()) {
    if (!fetchedIds.has(chat.id)) merged.unshift(chat);
  }
  return merged;
}

export function upsertChat(chats: Chat[], chat: Chat, toFront: boolean): Chat[] {
  const index = chats.findIndex((candidate) => candidate.id === chat.id);
  if (index < 0 || toFront) return [chat, ...chats.filter((candidate) => candidate.id !== chat.id)];
  const next = chats.slice();
  next[index] = chat;
  return next;
}

const kDefaultDependencies: ChatsDependencies = { api: endpoints };

export function createChatsStore(dependencies: ChatsDependencies = kDefaultDependencies) {
  const { api } = dependencies;
  const streamAborters = new Map<string, () => void>();

  return create<ChatsState>()((set, get) => ({
    chats: [],
    streamingChatIds: {},

    async refresh() {
      let fetched: Chat[];
      try {
        fetched = await api.fetchChats();
      } catch {
        return;
      }
      set((state) => ({ chats: mergeRefreshedChats(state.chats, fetched, state.streamingChatIds) }));
    },

    async rename(chatId, title) {
      await api.requestChatRename(chatId, title);
      const trimmed = title.trim();
      set((state) => ({
        chats: state.chats.map((chat) => (chat.id === chatId ? { ...chat, title: trimmed } : chat)),
      }));
    },

    // A chat being deleted stops its answer first: the runtime would end that
    // answer by reporting the chat gone, which the user asked for.
    async remove(chatId) {
      get().abortStream(chatId);
      await api.requestChatDelete(chatId);
      set((state) => ({ chats: state.chats.filter((chat) => chat.id !== chatId) }));
    },

    upsert(chat, toFront = false) {
      set((state) => ({ chats: upsertChat(state.chats, chat, toFront) }));
    },

    setStreaming(chatId, on) {
      set((state) => ({ streamingChatIds: withKey(state.streamingChatIds, chatId, on ? true : undefined) }));
    },

    setStreamAborter(chatId, stop) {
      if (stop) streamAborters.set(chatId, stop);
      else streamAborters.delete(chatId);
    },

    abortStream(chatId) {
      streamAborters.get(chatId)?.();
    },
  }));
}

export const useChatsStore = createChatsStore();
