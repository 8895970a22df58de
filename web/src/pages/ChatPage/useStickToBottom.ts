// Follows a growing conversation: the list stays at its end while the user is
// there, and once they scroll up by more than a little it stops following and
// offers a way back.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";

const kStickThreshold = 72;

function distanceFromEnd(element: HTMLElement): number {
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

export function useStickToBottom(list: RefObject<HTMLElement | null>, chatKey: string | undefined, content: unknown, busy: boolean) {
  const stick = useRef(true);
  // Set while a scroll the page asked for is under way: its intermediate
  // positions are not the user leaving the end.
  const following = useRef(false);
  const [showBackToLatest, setShowBackToLatest] = useState(false);

  const scrollToEnd = useCallback(
    (behavior: ScrollBehavior) => {
      const element = list.current;
      if (!element) return;
      following.current = true;
      // Some engines without layout (jsdom in tests) have no scrollTo.
      if (typeof element.scrollTo === "function") element.scrollTo({ top: element.scrollHeight, behavior });
      else element.scrollTop = element.scrollHeight;
    },
    [list],
  );

  useLayoutEffect(() => {
    stick.current = true;
    setShowBackToLatest(false);
  }, [chatKey]);

  useLayoutEffect(() => {
    if (stick.current) scrollToEnd(busy ? "auto" : "smooth");
    else setShowBackToLatest(true);
  }, [content, busy, scrollToEnd]);

  // A wheel, touch or key press is the user taking over.
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const takeOver = () => (following.current = false);
    const events = ["wheel", "touchstart", "keydown", "mousedown"] as const;
    events.forEach((name) => element.addEventListener(name, takeOver, { passive: true }));
    return () => events.forEach((name) => element.removeEventListener(name, takeOver));
  }, [list]);

  const onScroll = useCallback(() => {
    const element = list.current;
    if (!element) return;
    const atEnd = distanceFromEnd(element) < kStickThreshold;
    if (atEnd) following.current = false;
    if (following.current) return;
    stick.current = atEnd;
    if (atEnd) setShowBackToLatest(false);
  }, [list]);

  const backToLatest = useCallback(() => {
    stick.current = true;
    setShowBackToLatest(false);
    scrollToEnd("smooth");
  }, [scrollToEnd]);

  return { showBackToLatest, onScroll, backToLatest };
}
