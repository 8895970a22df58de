// The two flows that carry a chat forward: sending a question and
// regenerating the last answer. They write the answer into the chats store's
// copy of their own chat, so it keeps arriving while the user is on another
// chat or page; the page state they touch comes in through FlowContext.

import * as endpoints from "../../../api/endpoints";
import { ConnectionFailure } from "../../../api/reachability";
import type { Chat, ModelEntry, StreamEvent, Upload } from "../../../api/types";
import type { PendingAttachment } from "../../../lib/attachments";
import { errorText } from "../../../lib/errors";
import { readFileAsBase64 } from "../../../lib/fileReading";
import { createFrameScheduler } from "../../../lib/frameScheduler";
import { useChatsStore } from "../../../stores/chatsStore";
import { useConnectionStore } from "../../../stores/connectionStore";
import {
  answerError,
  answerPlaceholder,
  contextNotice,
  localQuestion,
  longerText,
  preparingStatus,
  regeneratePlaceholder,
  restoreAttachmentPreviews,
} from "./chatRecords";

export const kLoadingStatus = "正在本机加载模型";
export const kQueuedStatus = "排队中：等待其他会话的回答完成";
export const kNotSentMessage = "本地服务暂时无法连接，问题未发送；连接恢复后请重新发送";

export interface FlowContext {
  shownChat(): Chat | null;
  showChat(chat: Chat | null, write?: boolean, toFront?: boolean): void;
  updateStoredChat(chatId: string, change: (chat: Chat) => Chat): void;
  isBusy(): boolean;
  selectedModelId(): string;
  /** The installed model with the selected id, if there is one. */
  selectedInstalledModel(): ModelEntry | undefined;
  pendingAttachments(): PendingAttachment[];
  /** Empties the composer (text and files) for a question being sent. */
  clearComposer(): void;
  restorePendingAttachments(attachments: PendingAttachment[]): void;
  /** Puts a question that was not sent back into the composer. */
  restoreComposerText(text: string): void;
  focusComposer(): void;
  setPageError(text: string | null): void;
  /** Clears the page error when it still reads `text`. */
  dropPageError(text: string): void;
  setContextNotice(text: string | null): void;
  setWaiting(on: boolean): void;
  setStatusText(text: string): void;
  setReceivingChatId(update: (current: string | null) => string | null): void;
  /** Holds the running request's cancel controller, or forgets it when it is this one. */
  holdController(controller: AbortController): void;
  forgetController(controller: AbortController): void;
  /** Moves "/" to the new chat's route without a history entry. */
  openCreatedChat(chatId: string): void;
}

/**
 * Follows the events every answer stream carries (thinking, text, a failure).
 * Keeps the text received so far and writes it into the store's copy of the
 * chat once per frame. The copy's text is replaced by the longer of the two,
 * not appended to: a poll may already have brought the runtime's stored
 * progress, which must not be doubled. A failure shows on the chat's page
 * while that chat is shown, and is kept for dropErrorShownByAnswer.
 */
function createAnswerWriter(context: FlowContext, chatId: string, placeholderId: string) {
  const received = { thinking: "", content: "" };
  const scheduler = createFrameScheduler(() =>
    context.updateStoredChat(chatId, (chat) => ({
      ...chat,
      messages: chat.messages.map((message) =>
        message.id === placeholderId
          ? {
              ...message,
              thinking: longerText(message.thinking ?? "", received.thinking),
              content: longerText(message.content, received.content),
            }
          : message,
      ),
    })),
  );
  let firstText = true;
  const receive = (kind: keyof typeof received, text: unknown) => {
    if (typeof text !== "string" || text === "") return;
    if (firstText) context.setWaiting(false);
    firstText = false;
    received[kind] += text;
    scheduler.request();
  };
  let streamError: string | null = null;
  /** Takes the event when it is one of those; false for any other. */
  const follow = (event: StreamEvent): boolean => {
    if (event.type === "thinking") receive("thinking", event.content);
    else if (event.type === "message") receive("content", event.content);
    else if (event.type === "error") {
      streamError = answerError(event);
      if (context.shownChat()?.id === chatId) context.setPageError(streamError);
    } else return false;
    return true;
  };
  return { follow, flush: scheduler.flush, streamError: () => streamError };
}

function registerStream(chatId: string, controller: AbortController) {
  const store = useChatsStore.getState();
  store.setStreaming(chatId, true);
  store.setStreamAborter(chatId, () => {
    void endpoints.requestStop(chatId).catch(() => undefined);
    controller.abort();
  });
}

function releaseStream(context: FlowContext, chatId: string | undefined, controller: AbortController) {
  context.setReceivingChatId((current) => (current === chatId ? null : current));
  context.setWaiting(false);
  if (chatId !== undefined) {
    const store = useChatsStore.getState();
    store.setStreaming(chatId, false);
    store.setStreamAborter(chatId);
  }
  context.forgetController(controller);
}

/**
 * Shows a failure of a chat's answer when that chat is on screen, or when no
 * chat is (its creation failed); another chat's page stays undisturbed.
 */
function showFailure(context: FlowContext, chatId: string | undefined, text: string) {
  const shown = context.shownChat()?.id;
  if (shown === undefined || shown === chatId) context.setPageError(text);
}

/**
 * The answer's stored copy carries the reason it ended and shows it under the
 * answer; the banner saying the same goes.
 */
function dropErrorShownByAnswer(context: FlowContext, chatId: string, streamError: string | null) {
  const answer = useChatsStore.getState().chats.find((chat) => chat.id === chatId)?.messages.at(-1);
  if (streamError !== null && answer?.role === "assistant" && answer.error === streamError) {
    context.dropPageError(streamError);
  }
}

/** Reads the runtime's copy after a stream and puts it in place of the local one. */
async function showStoredChat(context: FlowContext, chatId: string, attachments: PendingAttachment[] = []) {
  const stored = restoreAttachmentPreviews(await endpoints.fetchChat(chatId), attachments);
  useChatsStore.getState().upsert(stored);
  if (context.shownChat()?.id === chatId) context.showChat(stored, false);
}

async function buildUploads(attachments: PendingAttachment[], signal: AbortSignal): Promise<Upload[]> {
  const uploads: Upload[] = [];
  for (const { file, data } of attachments) {
    signal.throwIfAborted();
    uploads.push({
      name: file.name,
      media_type: file.type || "application/octet-stream",
      data: data ?? (await readFileAsBase64(file)),
    });
  }
  signal.throwIfAborted();
  return uploads;
}

export async function sendQuestion(context: FlowContext, text: string): Promise<void> {
  const trimmed = text.trim();
  if ((trimmed === "" && context.pendingAttachments().length === 0) || context.isBusy()) return;
  const model = context.selectedInstalledModel();
  if (!model) return context.setPageError("请先下载并选择一个本地模型");
  if (context.pendingAttachments().some((item) => item.kind === "image") && !model.vision_installed) {
    return context.setPageError("请先下载当前模型的图片识别组件");
  }

  // Shown as sent, it would look asked while the runtime never heard of it.
  if (useConnectionStore.getState().error !== null) {
    void useConnectionStore.getState().retry();
    return context.setPageError(kNotSentMessage);
  }

  const attachments = context.pendingAttachments();
  context.clearComposer();
  context.setPageError(null);
  context.setWaiting(true);
  context.setStatusText(attachments.length > 0 ? "正在准备本地附件" : kLoadingStatus);
  const controller = new AbortController();
  context.holdController(controller);
  let chat = context.shownChat();
  let appended = false;
  let answered = false;
  let writer: ReturnType<typeof createAnswerWriter> | undefined;
  try {
    if (!chat) {
      chat = await endpoints.requestNewChat(model.id);
      context.showChat(chat);
      context.openCreatedChat(chat.id);
    }
    const chatId = chat.id;
    context.setReceivingChatId(() => chatId);
    // Stop works from the moment of sending, also while the files are read.
    registerStream(chatId, controller);
    const uploads = await buildUploads(attachments, controller.signal);

    const now = new Date();
    const placeholder = answerPlaceholder(model.id, now);
    context.showChat({ ...chat, messages: [...chat.messages, localQuestion(trimmed, attachments, now), placeholder] }, true, true);
    appended = true;

    const answer = createAnswerWriter(context, chatId, placeholder.id);
    writer = answer;
    let prepared = false;
    await endpoints.streamQuestion(chatId, trimmed, model.id, uploads, controller.signal, (event: StreamEvent) => {
      answered = true;
      if (answer.follow(event)) return;
      if (event.type === "preparing") {
        prepared = true;
        context.setStatusText(preparingStatus(event));
      } else if (event.type === "queued") context.setStatusText(kQueuedStatus);
      else if (event.type === "generating") context.setStatusText(prepared ? "正在由本地模型分析附件" : kLoadingStatus);
      else if (event.type === "context_truncated") {
        if (context.shownChat()?.id === chatId) context.setContextNotice(contextNotice(event));
      }
    });
    answer.flush();
    await showStoredChat(context, chatId, attachments);
    dropErrorShownByAnswer(context, chatId, answer.streamError());
  } catch (failure) {
    writer?.flush();
    if (failure instanceof ConnectionFailure && !answered && !controller.signal.aborted) {
      // The runtime never answered: the question was not asked. It goes back
      // into the composer, not into the chat.
      const before = chat;
      if (appended && before) {
        if (context.shownChat()?.id === before.id) context.showChat(before, true);
        else context.updateStoredChat(before.id, () => before);
      }
      context.restoreComposerText(text);
      context.restorePendingAttachments(attachments);
      showFailure(context, before?.id, kNotSentMessage);
      return;
    }
    // A question stopped or refused before it was shown as sent goes back
    // into the composer whole, its text with its files.
    if (!appended) {
      context.restoreComposerText(text);
      context.restorePendingAttachments(attachments);
    }
    if (!controller.signal.aborted) showFailure(context, chat?.id, errorText(failure));
  } finally {
    releaseStream(context, chat?.id, controller);
    context.focusComposer();
  }
}

export async function regenerateAnswer(context: FlowContext): Promise<void> {
  const chat = context.shownChat();
  const modelId = context.selectedModelId();
  if (!chat || context.isBusy() || modelId === "") return;
  const last = chat.messages.at(-1);
  if (last?.role !== "assistant") return;

  const controller = new AbortController();
  context.holdController(controller);
  context.setPageError(null);
  context.setWaiting(true);
  context.setStatusText(kLoadingStatus);
  // The regenerate button leaves with the answer it replaces; the focus goes
  // where the stop button is one Tab away.
  context.focusComposer();
  const placeholder = regeneratePlaceholder(last, modelId, new Date());
  context.showChat({ ...chat, messages: [...chat.messages.slice(0, -1), placeholder] }, true, true);
  context.setReceivingChatId(() => chat.id);
  registerStream(chat.id, controller);

  const answer = createAnswerWriter(context, chat.id, placeholder.id);
  try {
    await endpoints.streamRegenerate(chat.id, modelId, controller.signal, (event: StreamEvent) => {
      if (answer.follow(event)) return;
      if (event.type === "queued") context.setStatusText(kQueuedStatus);
      else if (event.type === "generating") context.setStatusText(kLoadingStatus);
    });
    answer.flush();
    await showStoredChat(context, chat.id);
    dropErrorShownByAnswer(context, chat.id, answer.streamError());
  } catch (failure) {
    answer.flush();
    if (!controller.signal.aborted) {
      showFailure(context, chat.id, errorText(failure));
      // A refused regeneration left the old answer in place; a broken stream
      // left what the runtime kept of the new one. The stored copy says which.
      await showStoredChat(context, chat.id).catch(() => undefined);
    }
  } finally {
    releaseStream(context, chat.id, controller);
  }
}
