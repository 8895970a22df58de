// State of the sidebar's rename and delete dialogs: the target chat, the
// rename text, one busy flag and one error text shared by both.

import { useCallback, useRef, useState } from "react";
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
  // Counts dialogs opened and closed, so that a request's answer reaches only
  // the dialog that sent it, not one opened after it was closed.
  const dialogGeneration = useRef(0);

  const open = useCallback((nextKind: ChatActionKind, chat: Chat) => {
    dialogGeneration.current += 1;
    setKind(nextKind);
    setTarget(chat);
    setText(chat.title || kUntitledChat);
    setError("");
  }, []);

  const closeDialogs = () => {
    dialogGeneration.current += 1;
    setKind(null);
    setTarget(null);
    setError("");
  };

  const run = async (work: (chat: Chat) => Promise<void>) => {
    if (!target || busy) return;
    setBusy(true);
    setError("");
    const sentFrom = dialogGeneration.current;
    try {
      await work(target);
      if (dialogGeneration.current === sentFrom) closeDialogs();
    } catch (failure) {
      if (dialogGeneration.current === sentFrom) setError(errorText(failure));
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
