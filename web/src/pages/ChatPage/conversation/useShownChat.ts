// The chat on screen and how it stays current: loaded when the route's chat
// changes (answers for a chat the route has left are dropped), kept in step
// with the chats store's copy, and polled while another page instance's
// answer for it is streaming.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { MutableRefObject } from "react";
import { fetchChat } from "../../../api/endpoints";
import type { Chat } from "../../../api/types";
import { errorText } from "../../../lib/errors";
import { useChatsStore } from "../../../stores/chatsStore";
import { useConnectionStore } from "../../../stores/connectionStore";
import { mergeStreamingChat } from "./chatRecords";

const kPollMs = 600;

export interface ShownChat {
  shown: Chat | null;
  /** The shown chat as callbacks read it, current even between redraws. */
  mirror: MutableRefObject<Chat | null>;
  showChat(chat: Chat | null, write?: boolean, toFront?: boolean): void;
  updateStoredChat(chatId: string, change: (chat: Chat) => Chat): void;
  /** The id of a chat this instance just created for a first question. */
  justCreated: MutableRefObject<string | undefined>;
}

interface LoadEffects {
  setPageError(text: string | null): void;
  setContextNotice(text: string | null): void;
}

export function useShownChat(routeChatId: string | undefined, receivingChatId: string | null, page: LoadEffects): ShownChat {
  const [localShown, setLocalShown] = useState<Chat | null>(null);
  const storeCopy = useChatsStore((state) =>
    routeChatId === undefined ? undefined : state.chats.find((chat) => chat.id === routeChatId),
  );
  // The store's copy of the route's chat is what the page shows whenever the
  // store has one: stream pieces, renames and polls all arrive through it.
  // Another chat is never shown under a chat's route, not even for the one
  // drawing before the route's loading starts.
  let shown = localShown;
  if (routeChatId !== undefined) shown = storeCopy ?? (localShown?.id === routeChatId ? localShown : null);
  const mirror = useRef<Chat | null>(shown);
  const justCreated = useRef<string | undefined>(undefined);
  useLayoutEffect(() => {
    mirror.current = shown;
  }, [shown]);

  const showChat = useCallback((chat: Chat | null, write = true, toFront = false) => {
    mirror.current = chat;
    setLocalShown(chat);
    if (write && chat) useChatsStore.getState().upsert(chat, toFront);
  }, []);

  const updateStoredChat = useCallback(
    (chatId: string, change: (chat: Chat) => Chat) => {
      const store = useChatsStore.getState();
      const copy = store.chats.find((chat) => chat.id === chatId);
      if (!copy) return;
      const next = change(copy);
      store.upsert(next);
      if (mirror.current?.id === chatId) showChat(next, false);
    },
    [showChat],
  );

  useRouteLoading(routeChatId, { showChat, justCreated, page });
  usePolling(routeChatId, receivingChatId);
  return { shown, mirror, showChat, updateStoredChat, justCreated };
}

interface RouteLoading {
  showChat: ShownChat["showChat"];
  justCreated: ShownChat["justCreated"];
  page: LoadEffects;
}

// Also loads again when the runtime answers after it was lost.
function useRouteLoading(routeChatId: string | undefined, { showChat, justCreated, page }: RouteLoading) {
  const latestPage = useRef(page);
  latestPage.current = page;
  const recoveries = useConnectionStore((state) => state.recoveries);

  useEffect(() => {
    const { setPageError, setContextNotice } = latestPage.current;
    if (routeChatId !== undefined && routeChatId === justCreated.current) {
      // The page already shows this chat and is receiving its answer. The
      // send flow cleared the error before creating the chat; the router
      // applies the move later, and by then the flow may have a new error
      // (a refused question) that must stay.
      justCreated.current = undefined;
      return;
    }
    setPageError(null);
    setContextNotice(null);
    if (routeChatId === undefined) {
      showChat(null, false);
      return;
    }
    showChat(useChatsStore.getState().chats.find((chat) => chat.id === routeChatId) ?? null, false);
    let current = true;
    fetchChat(routeChatId).then(
      (fetched) => {
        if (!current) return;
        const store = useChatsStore.getState();
        const copy = store.chats.find((chat) => chat.id === routeChatId);
        if (store.streamingChatIds[routeChatId] && copy) {
          const merged = mergeStreamingChat(copy, fetched);
          store.upsert(merged);
          showChat(merged, false);
        } else {
          showChat(fetched);
        }
      },
      (failure) => {
        if (current) latestPage.current.setPageError(errorText(failure));
      },
    );
    return () => {
      current = false;
    };
  }, [routeChatId, showChat, justCreated, recoveries]);
}

// While the route's chat streams, the page reads it from the runtime every
// 600 ms. A page instance created while the answer was already streaming (the
// user went to another page and came back) thereby catches up with the stored
// progress. The instance that receives the answer itself takes only the
// chat's title, model and time: its stream already carries every piece, and a
// poll racing a regeneration could bring back the answer being replaced.
function usePolling(routeChatId: string | undefined, receivingChatId: string | null) {
  const streaming = useChatsStore((state) => routeChatId !== undefined && state.streamingChatIds[routeChatId] === true);
  const receiving = useRef(receivingChatId);
  receiving.current = receivingChatId;

  useEffect(() => {
    if (routeChatId === undefined || !streaming) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      try {
        const fetched = await fetchChat(routeChatId);
        const store = useChatsStore.getState();
        const copy = store.chats.find((chat) => chat.id === routeChatId);
        if (live && copy) {
          const { title, model, updated_at } = fetched;
          const receivingHere = receiving.current === routeChatId;
          store.upsert(receivingHere ? { ...copy, title, model, updated_at } : mergeStreamingChat(copy, fetched));
        }
      } catch {
        // The next poll tries again.
      }
      if (live) timer = setTimeout(() => void poll(), kPollMs);
    };
    void poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [routeChatId, streaming]);
}
