// Draws a long conversation from its end: the newest messages at once, older
// ones a batch per frame, so that opening a chat of hundreds of answers never
// blocks the page in one long task. While older messages are added above, the
// view keeps its place (the end, or wherever the user is reading).

import { useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";

const kBatch = 24;

export function useProgressiveMessages<T>(items: T[], chatKey: string | undefined, list: RefObject<HTMLElement | null>): T[] {
  const [state, setState] = useState({ chatKey, shown: kBatch });
  const shown = state.chatKey === chatKey ? state.shown : kBatch;
  if (state.chatKey !== chatKey) setState({ chatKey, shown: kBatch });
  const anchor = useRef<number | null>(null);

  useLayoutEffect(() => {
    const element = list.current;
    if (element && anchor.current !== null) {
      element.scrollTop = element.scrollHeight - anchor.current;
      anchor.current = null;
    }
    if (shown >= items.length) return;
    const frame = requestAnimationFrame(() => {
      if (element) anchor.current = element.scrollHeight - element.scrollTop;
      setState((current) => (current.chatKey === chatKey ? { chatKey, shown: current.shown + kBatch } : current));
    });
    return () => cancelAnimationFrame(frame);
  }, [shown, items.length, chatKey, list]);

  return shown >= items.length ? items : items.slice(items.length - shown);
}
