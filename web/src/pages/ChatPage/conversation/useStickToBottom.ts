// Follows a growing conversation: the list stays at its end while the user is
// there, and once they scroll up by more than a little it stops following and
// offers a way back, for as long as the end is out of view. Only the user's
// own scrolling (wheel, touch, keys, the scroll bar) can leave the end: the
// page's scrolls and layout changes (the composer growing, a notice
// appearing) pass by positions short of the end without meaning anything.
//
// The end moves without any scroll: text arrives, an image or a table
// finishes its layout after it was drawn, a thinking section opens. So the
// list is watched for size changes of its own box and of its content, and
// while following, every change puts the end back in view at once. A smooth
// scroll here would aim at an end that has moved by the time it lands.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { prefersReducedMotion } from "../../../lib/motion";

const kStickThreshold = 72;
const kUpKeys = new Set(["ArrowUp", "PageUp", "Home"]);
const kDownKeys = new Set(["ArrowDown", "PageDown", "End", " "]);

function distanceFromEnd(element: HTMLElement): number {
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

export interface StickToBottomInput {
  /** The chat on screen; another chat starts at its end. */
  chatKey: string | undefined;
  /** Changes whenever the messages change. */
  content: unknown;
  /** The id of an answer that has just started (a question sent, an answer regenerated); the view goes to it. */
  newAnswerId: string | undefined;
}

export function useStickToBottom(list: RefObject<HTMLElement | null>, { chatKey, content, newAnswerId }: StickToBottomInput) {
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

  const follow = useCallback(() => {
    stick.current = true;
    setShowBackToLatest(false);
    scrollToEnd("auto");
  }, [scrollToEnd]);

  useLayoutEffect(follow, [chatKey, follow]);

  useLayoutEffect(() => {
    if (newAnswerId !== undefined) follow();
  }, [newAnswerId, follow]);

  useLayoutEffect(() => {
    if (stick.current) scrollToEnd("auto");
  }, [content, scrollToEnd]);

  useSizeChanges(list, content, () => {
    if (stick.current) scrollToEnd("auto");
  });

  useEffect(() => {
    const element = list.current;
    if (!element) return;
    // Moving up lets go of the end at once: while an answer streams, the next
    // frame would otherwise pull the list back before the scroll lands.
    const userScrolls = (upward: boolean) => {
      userScrolling.current = true;
      if (upward && element.scrollTop > 0) stick.current = false;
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
    return () => {
      element.removeEventListener("wheel", onWheel);
      element.removeEventListener("touchmove", onTouch);
      element.removeEventListener("keydown", onKey);
      element.removeEventListener("mousedown", onPress);
    };
  }, [list]);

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
    setShowBackToLatest(!stick.current);
  }, [list]);

  const backToLatest = useCallback(() => {
    stick.current = true;
    setShowBackToLatest(false);
    scrollToEnd("smooth");
  }, [scrollToEnd]);

  return { showBackToLatest, onScroll, backToLatest };
}

/**
 * Calls `changed` when the list's box or its content's box changes size. The
 * content is the list's first child, which is replaced when a chat empties or
 * fills; `content` changing is when that can happen.
 */
function useSizeChanges(list: RefObject<HTMLElement | null>, content: unknown, changed: () => void) {
  const latest = useRef(changed);
  latest.current = changed;
  const observer = useRef<ResizeObserver | null>(null);
  const watched = useRef<Element | null>(null);

  useLayoutEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const sizes = new ResizeObserver(() => latest.current());
    observer.current = sizes;
    if (list.current) sizes.observe(list.current);
    return () => {
      sizes.disconnect();
      observer.current = null;
      watched.current = null;
    };
  }, [list]);

  useLayoutEffect(() => {
    const child = list.current?.firstElementChild ?? null;
    if (child === watched.current || !observer.current) return;
    if (watched.current) observer.current.unobserve(watched.current);
    if (child) observer.current.observe(child);
    watched.current = child;
  }, [content, list]);
}
