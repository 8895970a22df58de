// A chat's menu, drawn in a layer above the whole window so that the list's
// scroll area never cuts it off. It opens below its item for the first chat
// and above it for the others, turning the other way where that side does not
// fit in the list's visible part. It is placed once when it opens; the sidebar
// closes it when the list scrolls or the window changes size.
//
// Keyboard: focus moves to the first item when the menu opens; the arrow
// keys, Home and End move between the items; Escape closes the menu and Tab
// leaves it, both through its button. Choosing an item puts focus back on the
// button first, so that a dialog the item opens returns focus there.

import { useLayoutEffect, useRef, useState } from "react";
import type { CSSProperties, KeyboardEvent, RefObject } from "react";
import { createPortal } from "react-dom";
import { Pencil, Trash2 } from "lucide-react";
import { focusableIn, moveFocus } from "../../lib/focus";
import { placeMenu } from "../../lib/menuPlacement";
import { useEscapeKey } from "../../lib/useDocumentEvents";

interface ConversationMenuProps {
  anchor: RefObject<HTMLElement | null>;
  /** The button that opened the menu. */
  button: RefObject<HTMLElement | null>;
  preferDown: boolean;
  onRename(): void;
  onDelete(): void;
  onClose(): void;
}

export function ConversationMenu({ anchor, button, preferDown, onRename, onDelete, onClose }: ConversationMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  // Hidden until measured, so it never shows at a wrong place for a frame.
  const [style, setStyle] = useState<CSSProperties>({ visibility: "hidden" });

  useLayoutEffect(() => {
    const menu = menuRef.current;
    const item = anchor.current;
    if (!menu || !item) return;
    const box = placeMenu({
      anchor: item.getBoundingClientRect(),
      region: (item.closest(".conversation-list") ?? document.documentElement).getBoundingClientRect(),
      width: menu.offsetWidth,
      height: menu.offsetHeight,
      viewportWidth: window.innerWidth,
      viewportHeight: window.innerHeight,
      preferDown,
    });
    setStyle({ top: box.top, left: box.left });
  }, [anchor, preferDown]);

  // Focus waits for the menu to be visible: a hidden element takes none.
  const placed = style.visibility !== "hidden";
  useLayoutEffect(() => {
    if (placed && menuRef.current) focusableIn(menuRef.current)[0]?.focus();
  }, [placed]);

  const closeToButton = () => {
    button.current?.focus();
    onClose();
  };
  useEscapeKey(closeToButton);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const items = focusableIn(event.currentTarget);
    const moves: Record<string, () => void> = {
      ArrowDown: () => moveFocus(items, 1),
      ArrowUp: () => moveFocus(items, -1),
      Home: () => items[0]?.focus(),
      End: () => items.at(-1)?.focus(),
    };
    if (event.key === "Tab") {
      // From the button, the browser's own Tab goes on to the next control.
      closeToButton();
    } else if (moves[event.key]) {
      event.preventDefault();
      moves[event.key]();
    }
  };

  const choose = (action: () => void) => () => {
    button.current?.focus();
    action();
  };

  return createPortal(
    <div ref={menuRef} className="conversation-menu" role="menu" style={style} onKeyDown={onKeyDown}>
      <button type="button" role="menuitem" onClick={choose(onRename)}>
        <Pencil size={14} /> 重命名
      </button>
      <button type="button" role="menuitem" className="danger-item" onClick={choose(onDelete)}>
        <Trash2 size={14} /> 删除
      </button>
    </div>,
    document.body,
  );
}
