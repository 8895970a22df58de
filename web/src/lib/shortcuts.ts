// The interface's keyboard shortcuts: Ctrl+N starts a new chat, Escape stops
// the answer being received. They are page shortcuts, heard on the window
// after every control, menu and dialog had the key: one that used the key
// (a menu closing on Escape) marks it, and an open dialog keeps both.

import { useEffect } from "react";
import { isComposing } from "./focus";
import { useLatest } from "./useDocumentEvents";

export const kNewChatKeys = "Ctrl+N";
export const kStopKeys = "Esc";

function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}

function isNewChat(event: KeyboardEvent): boolean {
  return (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "n";
}

function isStop(event: KeyboardEvent): boolean {
  return event.key === "Escape" && !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
}

function useShortcut(matches: (event: KeyboardEvent) => boolean, action: () => void, active: boolean) {
  const latest = useLatest(action);
  useEffect(() => {
    if (!active) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (!matches(event) || event.defaultPrevented || isComposing(event) || dialogOpen()) return;
      event.preventDefault();
      latest.current();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [matches, active, latest]);
}

export const useNewChatShortcut = (action: () => void) => useShortcut(isNewChat, action, true);
export const useStopShortcut = (action: () => void, active: boolean) => useShortcut(isStop, action, active);
