import { memo, useRef } from "react";
import { Ellipsis } from "lucide-react";
import type { Chat } from "../../api/types";
import { formatRelativeTime } from "../../lib/format";
import { ConversationMenu } from "./ConversationMenu";
import { kUntitledChat } from "./useChatActions";
import type { ChatActionKind } from "./useChatActions";

interface ConversationItemProps {
  chat: Chat;
  first: boolean;
  active: boolean;
  menuOpen: boolean;
  /** The current minute: a new value redraws the item so its time stays fresh. */
  minute: number;
  onOpen(chatId: string): void;
  onToggleMenu(chatId: string): void;
  onCloseMenu(): void;
  onAction(kind: ChatActionKind, chat: Chat): void;
}

/** One chat in the sidebar list: open it, or rename or delete it from its menu. */
export const ConversationItem = memo(function ConversationItem(props: ConversationItemProps) {
  const { chat, first, active, menuOpen } = props;
  const title = chat.title || kUntitledChat;
  const itemRef = useRef<HTMLDivElement>(null);
  const moreRef = useRef<HTMLButtonElement>(null);
  const classes = ["conversation-item", active && "active", first && "menu-down", menuOpen && "menu-open"];
  return (
    <div ref={itemRef} className={classes.filter(Boolean).join(" ")}>
      <button type="button" className="conversation-main" onClick={() => props.onOpen(chat.id)}>
        <span className="conversation-title">{title}</span>
        <span className="conversation-time">{formatRelativeTime(chat.updated_at)}</span>
      </button>
      <div className="conversation-menu-area">
        <button
          ref={moreRef}
          type="button"
          className="icon-button conversation-more"
          title="会话操作"
          aria-label={`${title}的会话操作`}
          aria-expanded={menuOpen}
          aria-haspopup="menu"
          onClick={() => props.onToggleMenu(chat.id)}
        >
          <Ellipsis size={16} />
        </button>
        {menuOpen && (
          <ConversationMenu
            anchor={itemRef}
            button={moreRef}
            preferDown={first}
            onRename={() => props.onAction("rename", chat)}
            onDelete={() => props.onAction("delete", chat)}
            onClose={props.onCloseMenu}
          />
        )}
      </div>
    </div>
  );
});
