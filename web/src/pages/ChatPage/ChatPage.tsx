// The conversation page under "/" and "/c/:chatId". One instance serves both
// routes (see App), so moving between them keeps its state: an answer that
// streams in after the first question created the chat stays on screen.
//
// Its parts: conversation/ draws the chat on screen and carries it forward
// (loading, streaming answers, scrolling, announcing); composer/ holds what is
// about to be asked (text, files, model). This page, its hook and the image
// preview, which both halves open, tie them together.

import { useEffect, useRef } from "react";
import type { RefObject } from "react";
import { ArrowDown, ShieldCheck } from "lucide-react";
import { useLocation } from "react-router";
import { useStopShortcut } from "../../lib/shortcuts";
import { useConnectionStore } from "../../stores/connectionStore";
import { useModelsStore } from "../../stores/modelsStore";
import { ChatAnnouncer } from "./conversation/ChatAnnouncer";
import { isPlaceholder } from "./conversation/chatRecords";
import { ComposerZone } from "./composer/ComposerZone";
import { ImagePreviewDialog } from "./ImagePreviewDialog";
import { MessageList } from "./conversation/MessageList";
import { useAnswerAnnouncement } from "./conversation/useAnswerAnnouncement";
import { useChatPage } from "./useChatPage";
import { useStickToBottom } from "./conversation/useStickToBottom";

export function ChatPage() {
  const page = useChatPage();
  const initialized = useModelsStore((state) => state.initialized);
  const noModelInstalled = useModelsStore((state) => state.initialized && !state.models.some((model) => model.installed));
  const runtimeLost = useConnectionStore((state) => state.error !== null);
  const list = useRef<HTMLDivElement>(null);
  const messages = page.shown?.messages ?? [];
  const last = messages.at(-1);
  const scrolling = useStickToBottom(list, {
    chatKey: page.routeChatId,
    content: messages,
    newAnswerId: last && isPlaceholder(last) ? last.id : undefined,
  });
  const answer = useAnswerAnnouncement(list, page.routeChatId, page.busy, last?.role === "assistant" ? last.id : undefined);
  const waitingText = page.waitingShown ? page.statusText : null;
  useStopShortcut(page.stop, page.busy);
  useFocusComposerOnNewChat(page.composer.textField);

  useEffect(() => {
    if (!initialized) void useModelsStore.getState().refresh();
  }, [initialized]);

  // An error from the models page (a failed download, a refused second one)
  // belongs there; the chat page starts without it.
  useEffect(() => useModelsStore.getState().dismissError(), []);

  return (
    <div className="chat-page">
      <header className="chat-header">
        <span className="local-status">
          <ShieldCheck size={14} /> 本地推理
        </span>
        <span className="chat-private-note">数据不离开这台电脑</span>
      </header>
      <div className="messages-area">
        <MessageList
          chatKey={page.routeChatId}
          messages={messages}
          busy={page.busy}
          waitingText={waitingText}
          showModelButton={noModelInstalled && !runtimeLost}
          actions={page.messageActions}
          list={list}
          onScroll={scrolling.onScroll}
        />
        {scrolling.showBackToLatest && messages.length > 0 && (
          <button type="button" className="back-to-latest" onClick={scrolling.backToLatest}>
            <ArrowDown size={14} /> 回到最新消息
          </button>
        )}
      </div>
      <ComposerZone
        composer={page.composer}
        messages={messages}
        busy={page.busy}
        pageError={page.pageError}
        contextNotice={page.contextNotice}
        onSend={page.send}
        onStop={page.stop}
        onPreview={page.messageActions.preview}
      />
      <ChatAnnouncer status={waitingText} answer={answer} />
      {page.imagePreview && <ImagePreviewDialog preview={page.imagePreview} onClose={page.closePreview} />}
    </div>
  );
}

// A new chat (the sidebar's button or Ctrl+N) is asked for by typing, so the
// question field takes the focus.
function useFocusComposerOnNewChat(field: RefObject<HTMLTextAreaElement | null>) {
  const location = useLocation();
  const wanted = (location.state as { focusComposer?: boolean } | null)?.focusComposer === true;
  useEffect(() => {
    if (wanted) field.current?.focus();
  }, [wanted, location.key, field]);
}
