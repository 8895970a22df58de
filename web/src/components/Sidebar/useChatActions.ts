// State of the sidebar's rename and delete dialogs: the target chat, the
// rename text and the dialog's error. Each opening of a dialog is its own:
// a request's answer reaches only the dialog that sent it, and a dialog is
// busy only while its own request runs, never with one sent from a dialog
// that was closed before it opened.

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

interface OpenDialog {
  /** Counts openings, so that answers and the busy mark find their own dialog. */
  id: number;
  kind: ChatActionKind;
  target: Chat;
}

export function useChatActions(pathname: string, navigate: NavigateFunction): ChatActions {
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [busyDialogId, setBusyDialogId] = useState<number | null>(null);
  // The open dialog's id for answers that arrive after an await.
  const openDialogId = useRef<number | null>(null);
  const openings = useRef(0);

  const open = useCallback((kind: ChatActionKind, chat: Chat) => {
    const id = ++openings.current;
    openDialogId.current = id;
    setDialog({ id, kind, target: chat });
    setText(chat.title || kUntitledChat);
    setError("");
  }, []);

  const closeDialogs = () => {
    openDialogId.current = null;
    setDialog(null);
    setError("");
  };

  const busy = dialog !== null && busyDialogId === dialog.id;

  const run = async (work: (chat: Chat) => Promise<void>) => {
    if (!dialog || busy) return;
    const sentFrom = dialog.id;
    setBusyDialogId(sentFrom);
    setError("");
    try {
      await work(dialog.target);
      if (openDialogId.current === sentFrom) closeDialogs();
    } catch (failure) {
      if (openDialogId.current === sentFrom) setError(errorText(failure));
    } finally {
      setBusyDialogId((current) => (current === sentFrom ? null : current));
    }
  };

  return {
    kind: dialog?.kind ?? null,
    target: dialog?.target ?? null,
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
