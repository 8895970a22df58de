// State of the sidebar's rename and delete dialogs: the target chat, the
// rename text, one busy flag and one error text shared by both.

import { useCallback, useState } from "react";
import type { NavigateFunction } from "react-router";
import type { Chat } from "../../api/types";
import { errorText } from "../../lib/errors";
import { useChatsStore } from "../../stores/chatsStore";

export const kUntitledChat = "新会话";

export type ChatActionKind = "rename" | "delete";

export interface ChatActions {
  kind: ChatActionKind | null;
  target: Chat | null;
  text: string;
  busy: boolean;
  error: string;
  open(kind: ChatActionKind, chat: Chat): void;
  closeDialogs(): void;
  setText(text: string): void;
  submitRename(): Promise<void>;
  confirmDelete(): Promise<void>;
}

export function useChatActions(pathname: string, navigate: NavigateFunction): ChatActions {
  const [kind, setKind] = useState<ChatActionKind | null>(null);
  const [target, setTarget] = useState<Chat | null>(null);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const open = useCallback((nextKind: ChatActionKind, chat: Chat) => {
    setKind(nextKind);
    setTarget(chat);
    setText(chat.title || kUntitledChat);
    setError("");
  }, []);

  const closeDialogs = () => {
    setKind(null);
    setTarget(null);
    setError("");
  };

  const run = async (work: (chat: Chat) => Promise<void>) => {
    if (!target || busy) return;
    setBusy(true);
    setError("");
    try {
      await work(target);
      closeDialogs();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return {
    kind,
    target,
    text,
    busy,
    error,
    closeDialogs,
    setText,
    open,
    async submitRename() {
      const title = text.trim();
      if (!title) return;
      await run((chat) => useChatsStore.getState().rename(chat.id, title));
    },
    async confirmDelete() {
      await run(async (chat) => {
        const showing = pathname === `/c/${chat.id}`;
        await useChatsStore.getState().remove(chat.id);
        if (showing) navigate("/");
      });
    },
  };
}
