import { fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useEscapeKey } from "./useDocumentEvents";
import { useNewChatShortcut, useStopShortcut } from "./shortcuts";

function Host(props: { onNewChat(): void; onStop(): void; streaming: boolean; dialog?: boolean; menuOpen?: boolean }) {
  useNewChatShortcut(props.onNewChat);
  useStopShortcut(props.onStop, props.streaming);
  // An open menu uses Escape itself (see useEscapeKey).
  useEscapeKey(() => undefined, props.menuOpen ?? false);
  return (
    <>
      <textarea aria-label="问题" />
      {props.dialog && <div role="dialog" aria-modal="true" />}
    </>
  );
}

function press(init: KeyboardEventInit & { keyCode?: number }) {
  const field = document.querySelector("textarea")!;
  fireEvent.keyDown(field, init);
}

describe("page shortcuts", () => {
  const cases: { name: string; key: KeyboardEventInit & { keyCode?: number }; state?: object; newChat: number; stop: number }[] = [
    { name: "Ctrl+N starts a new chat", key: { key: "n", ctrlKey: true }, newChat: 1, stop: 0 },
    { name: "Ctrl+Shift+N is not the shortcut", key: { key: "N", ctrlKey: true, shiftKey: true }, newChat: 0, stop: 0 },
    { name: "N alone is typing", key: { key: "n" }, newChat: 0, stop: 0 },
    { name: "Esc stops the answer", key: { key: "Escape" }, newChat: 0, stop: 1 },
    { name: "Esc does nothing without an answer", key: { key: "Escape" }, state: { streaming: false }, newChat: 0, stop: 0 },
    { name: "Esc that ends an input method's text", key: { key: "Escape", isComposing: true }, newChat: 0, stop: 0 },
    { name: "Esc as an input method reports it", key: { key: "Escape", keyCode: 229 }, newChat: 0, stop: 0 },
    { name: "Esc with a dialog open", key: { key: "Escape" }, state: { dialog: true }, newChat: 0, stop: 0 },
    { name: "Ctrl+N with a dialog open", key: { key: "n", ctrlKey: true }, state: { dialog: true }, newChat: 0, stop: 0 },
    { name: "Esc that closes a menu", key: { key: "Escape" }, state: { menuOpen: true }, newChat: 0, stop: 0 },
  ];
  for (const { name, key, state, newChat, stop } of cases) {
    it(name, () => {
      const onNewChat = vi.fn();
      const onStop = vi.fn();
      render(<Host onNewChat={onNewChat} onStop={onStop} streaming {...state} />);
      press(key);
      expect(onNewChat).toHaveBeenCalledTimes(newChat);
      expect(onStop).toHaveBeenCalledTimes(stop);
    });
  }
});
