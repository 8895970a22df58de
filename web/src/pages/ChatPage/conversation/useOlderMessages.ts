// Draws a long conversation from its end: the newest messages at once, and
// older ones as the user scrolls up towards them, a batch at a time, as chat
// applications do. Opening a chat of hundreds of answers thus never blocks the
// page in one long task, and the page never lays out what nobody looks at.
// The batch adapts to what a frame can afford on this machine; while a batch
// is added above, the view keeps its place.

import { useCallback, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { flushSync } from "react-dom";

const kFirstBatch = 10;
const kMinBatch = 2;
const kMaxBatch = 64;
// Drawing time a batch may take, leaving the frame room for layout and paint.
const kBatchBudgetMs = 12;
// Older messages are added while the top of the list is this close.
const kNearTopPx = 800;

export function useOlderMessages<T>(items: T[], chatKey: string | undefined, list: RefObject<HTMLElement | null>) {
  const [state, setState] = useState({ chatKey, shown: kFirstBatch });
  const shown = state.chatKey === chatKey ? state.shown : kFirstBatch;
  if (state.chatKey !== chatKey) setState({ chatKey, shown: kFirstBatch });
  // Older messages start a few at a time; the batch grows while frames allow.
  const batch = useRef(kMinBatch * 2);
  const frame = useRef<number | null>(null);
  const hasOlder = shown < items.length;

  const addOlder = useCallback(() => {
    const element = list.current;
    if (!element || frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const distanceFromEnd = element.scrollHeight - element.scrollTop;
      const startedAt = performance.now();
      // Drawn within this frame, so that the time it takes can size the next batch.
      flushSync(() =>
        setState((current) => (current.chatKey === chatKey ? { chatKey, shown: current.shown + batch.current } : current)),
      );
      element.scrollTop = element.scrollHeight - distanceFromEnd;
      const spent = Math.max(performance.now() - startedAt, 1);
      batch.current = Math.min(kMaxBatch, Math.max(kMinBatch, Math.round((batch.current * kBatchBudgetMs) / spent)));
    });
  }, [list, chatKey]);

  // A first batch that does not fill the list is followed by the next at once.
  useLayoutEffect(() => {
    const element = list.current;
    if (hasOlder && element && element.scrollTop < kNearTopPx) addOlder();
  }, [hasOlder, shown, addOlder, list]);

  useLayoutEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    },
    [chatKey],
  );

  const onScroll = useCallback(() => {
    const element = list.current;
    if (hasOlder && element && element.scrollTop < kNearTopPx) addOlder();
  }, [hasOlder, addOlder, list]);

  return { drawn: hasOlder ? items.slice(items.length - shown) : items, onScroll };
}
