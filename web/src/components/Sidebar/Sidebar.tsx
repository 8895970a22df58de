// The left column: brand, new chat, the recent chats with their menus, and
// the links to the models and settings pages. Loads the chat list once.

import { useCallback, useEffect, useRef, useState } from "react";
import { Box, MessageSquarePlus, Settings } from "lucide-react";
import { NavLink, useLocation, useNavigate } from "react-router";
import type { Chat } from "../../api/types";
import { kNewChatKeys, useNewChatShortcut } from "../../lib/shortcuts";
import { useOutsidePress, useWindowResize } from "../../lib/useDocumentEvents";
import { useRemPixels } from "../../lib/useRemPixels";
import { useWindowedList } from "../../lib/useWindowedList";
import { useChatsStore } from "../../stores/chatsStore";
import { useConnectionStore } from "../../stores/connectionStore";
import { BrandMark } from "../BrandMark";
import { ConnectionNotice } from "../ConnectionNotice";
import { ConversationItem } from "./ConversationItem";
import { DeleteDialog, RenameDialog } from "./ChatDialogs";
import { useChatActions } from "./useChatActions";
import type { ChatActionKind } from "./useChatActions";

// Every item has this height (see .conversation-item), so a long list can
// draw only the items in view. In rem, so that it grows with the text size.
const kItemHeightRem = 3.375;

export function Sidebar() {
  const chats = useChatsStore((state) => state.chats);
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [openMenuId, setOpenMenuId] = useState<string | null>(null);
  const actions = useChatActions(pathname, navigate);
  const listRef = useRef<HTMLElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const labelRef = useRef<HTMLDivElement>(null);
  const newChatRef = useRef<HTMLButtonElement>(null);
  const itemHeight = kItemHeightRem * useRemPixels(labelRef);
  const visible = useWindowedList(chats.length, itemHeight, listRef, rowsRef);

  useEffect(() => {
    void useChatsStore.getState().refresh();
  }, []);

  // The open menu lives in a layer of its own (ConversationMenu), placed once
  // beside its item: a press outside it, a scroll of the list or a change of
  // the window's size closes it rather than leaving it behind.
  const closeMenu = useCallback(() => setOpenMenuId(null), []);
  useOutsidePress(openMenuId !== null, ".conversation-menu-area, .conversation-menu", closeMenu);
  useWindowResize(closeMenu, openMenuId !== null);

  // The welcome page takes the question at once (see ChatPage).
  const startNewChat = useCallback(() => navigate("/", { state: { focusComposer: true } }), [navigate]);
  useNewChatShortcut(startNewChat);
  const newChatButton = useCallback(() => newChatRef.current, []);

  const openDialog = actions.open;
  const onAction = useCallback(
    (kind: ChatActionKind, chat: Chat) => {
      setOpenMenuId(null);
      openDialog(kind, chat);
    },
    [openDialog],
  );
  const onOpen = useCallback((chatId: string) => navigate(`/c/${chatId}`), [navigate]);
  const onToggleMenu = useCallback(
    (chatId: string) => setOpenMenuId((open) => (open === chatId ? null : chatId)),
    [],
  );

  // Items skip redraws (memo) unless their chat changes, or the minute does:
  // relative times are computed when drawn, and no timer redraws them.
  const minute = Math.floor(Date.now() / 60_000);

  return (
    <aside className="sidebar">
      <BrandMark />
      <button
        ref={newChatRef}
        type="button"
        className="button new-chat"
        title={`新建会话（${kNewChatKeys}）`}
        aria-keyshortcuts="Control+N"
        onClick={startNewChat}
      >
        <MessageSquarePlus size={16} />
        新建会话
      </button>
      <nav
        className="conversation-list"
        aria-label="最近会话"
        ref={listRef}
        onScroll={(event) => {
          visible.onScroll(event);
          closeMenu();
        }}
      >
        <div ref={labelRef} className="conversation-label">
          最近会话
        </div>
        {chats.length === 0 ? (
          <EmptyList />
        ) : (
          <div ref={rowsRef} style={{ paddingTop: visible.padTop, paddingBottom: visible.padBottom }}>
            {chats.slice(visible.start, visible.end).map((chat, offset) => (
              <ConversationItem
                key={chat.id}
                chat={chat}
                first={visible.start + offset === 0}
                active={pathname === `/c/${chat.id}`}
                menuOpen={openMenuId === chat.id}
                minute={minute}
                onOpen={onOpen}
                onToggleMenu={onToggleMenu}
                onCloseMenu={closeMenu}
                onAction={onAction}
              />
            ))}
          </div>
        )}
      </nav>
      <div className="sidebar-bottom">
        <NavLink to="/models" className="sidebar-link">
          <Box size={16} /> 模型
        </NavLink>
        <NavLink to="/settings" className="sidebar-link">
          <Settings size={16} /> 设置
        </NavLink>
      </div>
      {actions.kind === "rename" && <RenameDialog actions={actions} fallbackFocus={newChatButton} />}
      {actions.kind === "delete" && <DeleteDialog actions={actions} fallbackFocus={newChatButton} />}
    </aside>
  );
}

// The list reads 还没有会话 only when the runtime could be reached; otherwise
// it says why it is empty, with a way to try again.
function EmptyList() {
  const lost = useConnectionStore((state) => state.error !== null);
  return lost ? <ConnectionNotice compact /> : <div className="conversation-empty">还没有会话</div>;
}
