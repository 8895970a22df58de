// Keyboard behaviour of a modal dialog: focus moves into it when it opens
// (to the control marked autoFocus, else its first control), Tab and
// Shift+Tab cycle inside it, focus that lands outside comes back, Escape
// closes it, and when it goes focus returns to the control that had it
// before, or to a fallback when that control is gone (a deleted chat's
// button). Of dialogs open at once only the newest holds focus.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { focusableIn, isComposing, moveFocus } from "./focus";

const openDialogs: HTMLElement[] = [];

export function useDialogFocus(
  dialog: RefObject<HTMLElement | null>,
  onEscape: (() => void) | undefined,
  fallbackFocus?: () => HTMLElement | null,
) {
  // Taken while drawing, before a control inside marked autoFocus takes focus.
  const [opener] = useState(() => document.activeElement as HTMLElement | null);
  const latest = useRef({ onEscape, fallbackFocus });
  latest.current = { onEscape, fallbackFocus };

  useLayoutEffect(() => {
    const element = dialog.current;
    if (!element) return;
    openDialogs.push(element);
    const isTop = () => openDialogs.at(-1) === element;
    if (!element.contains(document.activeElement)) (focusableIn(element)[0] ?? element).focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (!isTop()) return;
      if (event.key === "Escape" && !isComposing(event) && latest.current.onEscape) {
        event.preventDefault();
        latest.current.onEscape();
      } else if (event.key === "Tab") {
        event.preventDefault();
        moveFocus(focusableIn(element), event.shiftKey ? -1 : 1);
      }
    };
    const onFocusIn = (event: FocusEvent) => {
      if (isTop() && event.target instanceof Node && !element.contains(event.target)) {
        (focusableIn(element)[0] ?? element).focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("focusin", onFocusIn);
      openDialogs.splice(openDialogs.indexOf(element), 1);
    };
  }, [dialog]);

  // After the dialog has left the page, so that its controls no longer count.
  useEffect(
    () => () => {
      const target = opener?.isConnected ? opener : latest.current.fallbackFocus?.();
      // Another dialog still open keeps the focus.
      if (openDialogs.length === 0) target?.focus();
    },
    [opener],
  );
}
