// A chat's menu, drawn in a layer above the whole window so that the list's
// scroll area never cuts it off. It opens below its item for the first chat
// and above it for the others, turning the other way where that side does not
// fit in the list's visible part. It is placed once when it opens; the sidebar
// closes it when the list scrolls or the window changes size.

import { useLayoutEffect, useRef, useState } from "react";
import type { CSSProperties, RefObject } from "react";
import { createPortal } from "react-dom";
import { Pencil, Trash2 } from "lucide-react";
import { placeMenu } from "../../lib/menuPlacement";

interface ConversationMenuProps {
  anchor: RefObject<HTMLElement | null>;
  preferDown: boolean;
  onRename(): void;
  onDelete(): void;
}

export function ConversationMenu({ anchor, preferDown, onRename, onDelete }: ConversationMenuProps) {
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

  return createPortal(
    <div ref={menuRef} className="conversation-menu" role="menu" style={style}>
      <button type="button" role="menuitem" onClick={onRename}>
        <Pencil size={14} /> 重命名
      </button>
      <button type="button" role="menuitem" className="danger-item" onClick={onDelete}>
        <Trash2 size={14} /> 删除
      </button>
    </div>,
    document.body,
  );
}
