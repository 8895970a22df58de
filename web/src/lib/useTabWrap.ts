// Tab from the page's last control goes on to its first, and Shift+Tab from
// the first to the last. The window has no browser controls to move on to:
// left alone, the focus would rest on the page itself, a Tab stop that shows
// nothing. An open dialog keeps its own cycle (see useDialogFocus).

import { useEffect } from "react";
import { focusableIn } from "./focus";

export function useTabWrap() {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
      if (document.querySelector("[aria-modal='true']")) return;
      const controls = focusableIn(document.body).filter((element) => element.getClientRects().length > 0);
      const edge = event.shiftKey ? controls[0] : controls.at(-1);
      const wrapTo = event.shiftKey ? controls.at(-1) : controls[0];
      if (!edge || !wrapTo || document.activeElement !== edge) return;
      event.preventDefault();
      wrapTo.focus();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);
}
