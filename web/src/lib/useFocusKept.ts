// Keeps the keyboard focus in a part of the page whose controls a change of
// state replaces: a download button that becomes a cancel button, say. When
// the focus was inside container and went with a control that left the page,
// it moves to the container's first control, instead of falling back to the
// start of the document.

import { useEffect, useLayoutEffect, useRef } from "react";
import type { RefObject } from "react";
import { focusableIn } from "./focus";

export function useFocusKept(container: RefObject<HTMLElement | null>, state: unknown) {
  const holds = useRef(false);

  useEffect(() => {
    const element = container.current;
    if (!element) return;
    const onFocusIn = () => (holds.current = true);
    // A control that leaves the page takes the focus with it and names no
    // new target; only a move to a named target outside lets go.
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget instanceof Node) holds.current = element.contains(event.relatedTarget);
    };
    element.addEventListener("focusin", onFocusIn);
    element.addEventListener("focusout", onFocusOut);
    return () => {
      element.removeEventListener("focusin", onFocusIn);
      element.removeEventListener("focusout", onFocusOut);
    };
  }, [container]);

  useLayoutEffect(() => {
    const element = container.current;
    const lost = document.activeElement === null || document.activeElement === document.body;
    if (element && holds.current && lost) focusableIn(element)[0]?.focus();
  }, [container, state]);
}
