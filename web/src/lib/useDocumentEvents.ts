// Document- and window-wide listeners for menus and dialogs, holding the latest handler so
// that a redraw does not re-subscribe.

import { useEffect, useRef } from "react";
import { isComposing } from "./focus";

/** A ref that always holds the latest value, for listeners that outlive a redraw. */
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

/**
 * Calls onEscape for Escape while active, and marks the key as used so that
 * the page's own Escape (stopping an answer) leaves it alone. Escape that
 * ends an input method's unfinished text, or that a dialog used, is passed by.
 */
export function useEscapeKey(onEscape: () => void, active = true) {
  const handler = useLatest(onEscape);
  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || isComposing(event)) return;
      event.preventDefault();
      handler.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [active, handler]);
}

/** Calls onOutside for a mouse press on anything outside the elements matching selector. */
export function useOutsidePress(active: boolean, selector: string, onOutside: () => void) {
  const handler = useLatest(onOutside);
  useEffect(() => {
    if (!active) return;
    const onPress = (event: MouseEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(selector)) handler.current();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [active, selector, handler]);
}

export function useWindowResize(onResize: () => void, active = true) {
  const handler = useLatest(onResize);
  useEffect(() => {
    if (!active) return;
    const onEvent = () => handler.current();
    window.addEventListener("resize", onEvent);
    return () => window.removeEventListener("resize", onEvent);
  }, [active, handler]);
}
