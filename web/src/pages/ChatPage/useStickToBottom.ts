// Follows a growing conversation: the list stays at its end while the user is
// there, and once they scroll up by more than a little it stops following and
// offers a way back. Only the user's own scrolling (wheel, touch, keys, the
// scroll bar) can leave the end: the page's smooth scrolls and layout changes
// (the composer growing, a notice appearing) pass by positions short of the
// end without meaning anything.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { prefersReducedMotion } from "../../lib/motion";

const kStickThreshold = 72;
const kUpKeys = new Set(["ArrowUp", "PageUp", "Home"]);
const kDownKeys = new Set(["ArrowDown", "PageDown", "End", " "]);

function distanceFromEnd(element: HTMLElement): number {
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

export function useStickToBottom(list: RefObject<HTMLElement | null>, chatKey: string | undefined, content: unknown, busy: boolean) {
  const stick = useRef(true);
  const userScrolling = useRef(false);
  const [showBackToLatest, setShowBackToLatest] = useState(false);

  const scrollToEnd = useCallback(
    (behavior: ScrollBehavior) => {
      const element = list.current;
      if (!element) return;
      userScrolling.current = false;
      const reduced = prefersReducedMotion() ? "auto" : behavior;
      // Some engines without layout (jsdom in tests) have no scrollTo.
      if (typeof element.scrollTo === "function") element.scrollTo({ top: element.scrollHeight, behavior: reduced });
      else element.scrollTop = element.scrollHeight;
    },
    [list],
  );

  useLayoutEffect(() => {
    stick.current = true;
    setShowBackToLatest(false);
  }, [chatKey]);

  // While an answer streams the list jumps to each new end: a smooth scroll
  // per frame would lag behind the text and fight the user's own scrolling.
  useLayoutEffect(() => {
    if (stick.current) scrollToEnd(busy ? "auto" : "smooth");
    else setShowBackToLatest(true);
  }, [content, busy, scrollToEnd]);

  useEffect(() => {
    const element = list.current;
    if (!element) return;
    // Moving up lets go of the end at once: while an answer streams, the next
    // frame would otherwise pull the list back before the scroll lands.
    const userScrolls = (upward: boolean) => {
      userScrolling.current = true;
      if (upward) stick.current = false;
    };
    const onWheel = (event: WheelEvent) => userScrolls(event.deltaY < 0);
    const onTouch = () => userScrolls(false);
    const onKey = (event: KeyboardEvent) => {
      if (kUpKeys.has(event.key)) userScrolls(true);
      else if (kDownKeys.has(event.key)) userScrolls(false);
    };
    // A press on the scroll bar (right of the content box) starts a drag.
    const onPress = (event: MouseEvent) => {
      if (event.offsetX > element.clientWidth) userScrolls(true);
    };
    element.addEventListener("wheel", onWheel, { passive: true });
    element.addEventListener("touchmove", onTouch, { passive: true });
    element.addEventListener("keydown", onKey);
    element.addEventListener("mousedown", onPress);
    // A list made shorter by the composer below keeps showing its end.
    const resized = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(() => {
      if (stick.current) scrollToEnd("auto");
    });
    resized?.observe(element);
    return () => {
      element.removeEventListener("wheel", onWheel);
      element.removeEventListener("touchmove", onTouch);
      element.removeEventListener("keydown", onKey);
      element.removeEventListener("mousedown", onPress);
      resized?.disconnect();
    };
  }, [list, scrollToEnd]);

  // Scrolling up never sticks, even within the threshold: a wheel's animated
  // scroll starts with small steps.
  const lastTop = useRef(0);
  const onScroll = useCallback(() => {
    const element = list.current;
    if (!element) return;
    const movedUp = element.scrollTop < lastTop.current;
    lastTop.current = element.scrollTop;
    if (!userScrolling.current) return;
    stick.current = !movedUp && distanceFromEnd(element) < kStickThreshold;
    if (stick.current) setShowBackToLatest(false);
  }, [list]);

  const backToLatest = useCallback(() => {
    stick.current = true;
    setShowBackToLatest(false);
    scrollToEnd("smooth");
  }, [scrollToEnd]);

  return { showBackToLatest, onScroll, backToLatest };
}
