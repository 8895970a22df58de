// The conversation page's state and the actions its parts call: the shown
// chat, the composer, the waiting indicator and status text, the error banner
// and context notice, the image preview, and sending, regenerating and
// stopping answers.

import { useCallback, useMemo, useRef, useState } from "react";
import { useMatch, useNavigate } from "react-router";
import { fetchAttachment } from "../../api/endpoints";
import { errorText } from "../../lib/errors";
import { useChatsStore } from "../../stores/chatsStore";
import { kLoadingStatus, regenerateAnswer, sendQuestion } from "./conversation/answerFlows";
import type { FlowContext } from "./conversation/answerFlows";
import { useImagePreview } from "./useImagePreview";
import type { MessageActions } from "./conversation/MessageItem";
import { useComposer } from "./composer/useComposer";
import { usePreviewAddresses } from "./composer/usePreviewAddresses";
import { useShownChat } from "./conversation/useShownChat";

export function useChatPage() {
  const routeChatId = useMatch("/c/:chatId")?.params.chatId;
  const navigate = useNavigate();
  const [pageError, setPageError] = useState<string | null>(null);
  const [contextNotice, setContextNotice] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [statusText, setStatusText] = useState(kLoadingStatus);
  const [receivingChatId, setReceivingChatId] = useState<string | null>(null);
  const controller = useRef<AbortController | null>(null);

  const previews = usePreviewAddresses();
  const composer = useComposer(previews, setPageError);
  const { shown, mirror, showChat, updateStoredChat, justCreated } = useShownChat(routeChatId, receivingChatId, {
    setPageError,
    setContextNotice,
  });

  const effectiveChatId = routeChatId ?? shown?.id;
  const markedStreaming = useChatsStore(
    (state) => effectiveChatId !== undefined && state.streamingChatIds[effectiveChatId] === true,
  );
  const busy = effectiveChatId !== undefined && (markedStreaming || receivingChatId === effectiveChatId);
  const last = shown?.messages.at(-1);
  const emptyAnswer = last?.role === "assistant" && last.content === "" && !last.thinking;
  const waitingShown = busy && (waiting || emptyAnswer);

  // Flows and callbacks read the page as it is when they run, not as it was
  // when they were created.
  const latest = useRef({ busy, composer, routeChatId });
  latest.current = { busy, composer, routeChatId };

  const flowContext = useMemo(
    (): FlowContext => ({
      shownChat: () => mirror.current,
      showChat,
      updateStoredChat,
      isBusy: () => latest.current.busy,
      selectedModelId: () => latest.current.composer.selectedModelId,
      selectedInstalledModel: () => latest.current.composer.selectedModel,
      pendingAttachments: () => latest.current.composer.pendingRef.current,
      clearComposer() {
        latest.current.composer.setText("");
        latest.current.composer.setPending([]);
      },
      restorePendingAttachments: (attachments) => latest.current.composer.setPending(attachments),
      restoreComposerText: (text) => latest.current.composer.setText(text),
      focusComposer: () => latest.current.composer.textField.current?.focus(),
      setPageError,
      dropPageError: (text) => setPageError((current) => (current === text ? null : current)),
      setContextNotice,
      setWaiting,
      setStatusText,
      setReceivingChatId,
      holdController: (running) => (controller.current = running),
      forgetController(running) {
        if (controller.current === running) controller.current = null;
      },
      openCreatedChat(chatId) {
        justCreated.current = chatId;
        navigate(`/c/${encodeURIComponent(chatId)}`, { replace: true });
      },
    }),
    [mirror, showChat, updateStoredChat, justCreated, navigate],
  );

  const send = useCallback(() => void sendQuestion(flowContext, latest.current.composer.text), [flowContext]);

  const stop = useCallback(() => {
    const chatId = latest.current.routeChatId;
    if (chatId !== undefined) useChatsStore.getState().abortStream(chatId);
    else controller.current?.abort();
  }, []);

  const preview = useImagePreview();
  const messageActions = useMemo(
    (): MessageActions => ({
      regenerate: () => void regenerateAnswer(flowContext),
      preview: (name, url) => preview.open({ name, url, revokeOnClose: false }),
      async openStored(messageId, index, name) {
        const chatId = mirror.current?.id;
        if (chatId === undefined) return;
        try {
          const image = await fetchAttachment(chatId, messageId, index);
          preview.open({ name, url: URL.createObjectURL(image), revokeOnClose: true });
        } catch (failure) {
          setPageError(errorText(failure));
        }
      },
    }),
    [flowContext, mirror, preview.open],
  );

  return {
    routeChatId,
    shown,
    busy,
    waitingShown,
    statusText,
    pageError,
    contextNotice,
    imagePreview: preview.shown,
    closePreview: preview.close,
    composer,
    send,
    stop,
    messageActions,
  };
}
