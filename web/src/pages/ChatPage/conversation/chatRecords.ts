// Pure helpers over the chat records the page shows: the local question and
// answer placeholder of a send, merging the runtime's stored progress into a
// streaming copy, and the texts built from answer events.

import type { Attachment, Chat, Message, StreamEvent } from "../../../api/types";
import type { PendingAttachment } from "../../../lib/attachments";
import { parseTimestamp } from "../../../lib/format";
import { nonEmptyText } from "../../../lib/text";

const kPlaceholderPrefix = "stream-";

export function isPlaceholder(message: Message): boolean {
  return message.role === "assistant" && message.id.startsWith(kPlaceholderPrefix);
}

export function localQuestion(text: string, attachments: PendingAttachment[], now: Date): Message {
  const question: Message = { id: `local-${now.getTime()}`, role: "user", content: text, created_at: now.toISOString() };
  if (attachments.length > 0) {
    question.attachments = attachments.map(({ file, kind, previewUrl }) => ({
      name: file.name,
      media_type: file.type || "application/octet-stream",
      size: file.size,
      kind,
      preview_url: previewUrl,
    }));
  }
  return question;
}

export function answerPlaceholder(modelId: string, now: Date): Message {
  return {
    id: `${kPlaceholderPrefix}${now.getTime()}`,
    role: "assistant",
    content: "",
    thinking: "",
    model: modelId,
    created_at: now.toISOString(),
  };
}

/** The last message turned into an empty placeholder for a regenerated answer, without the old one's reason. */
export function regeneratePlaceholder(message: Message, modelId: string, now: Date): Message {
  return { ...message, id: `${kPlaceholderPrefix}${now.getTime()}`, content: "", thinking: "", model: modelId, error: undefined };
}

export function longerText(a: string, b: string): string {
  return b.length > a.length ? b : a;
}

function lastIndexWhere<T>(items: T[], test: (item: T) => boolean, before = items.length): number {
  for (let index = before - 1; index >= 0; index -= 1) if (test(items[index])) return index;
  return -1;
}

const isUser = (message: Message) => message.role === "user";

/** The local streaming copy, with whatever the runtime has stored beyond it. */
export function mergeStreamingChat(local: Chat, runtime: Chat): Chat {
  const placeholderAt = lastIndexWhere(local.messages, isPlaceholder);
  if (placeholderAt < 0) return local;
  const localQuestionAt = lastIndexWhere(local.messages, isUser, placeholderAt);
  const runtimeQuestionAt = lastIndexWhere(runtime.messages, isUser);
  if (localQuestionAt < 0 || runtimeQuestionAt < 0) return local;
  const localTime = parseTimestamp(local.messages[localQuestionAt].created_at);
  const runtimeTime = parseTimestamp(runtime.messages[runtimeQuestionAt].created_at);
  if (runtimeTime < localTime) return local;
  const answerAt = lastIndexWhere(runtime.messages, (message) => message.role === "assistant");
  if (answerAt < runtimeQuestionAt) return local;
  const stored = runtime.messages[answerAt];
  const placeholder = local.messages[placeholderAt];
  const messages = local.messages.slice();
  messages[placeholderAt] = {
    ...placeholder,
    content: longerText(placeholder.content, stored.content),
    thinking: longerText(placeholder.thinking ?? "", stored.thinking ?? ""),
  };
  return { ...local, messages, title: runtime.title, model: runtime.model, updated_at: runtime.updated_at };
}

/** Puts back the local thumbnails of the question just sent into the runtime's copy. */
export function restoreAttachmentPreviews(chat: Chat, attachments: PendingAttachment[]): Chat {
  if (attachments.length === 0) return chat;
  const at = lastIndexWhere(chat.messages, (message) => isUser(message) && message.attachments?.length === attachments.length);
  if (at < 0) return chat;
  const messages = chat.messages.slice();
  const question = messages[at];
  messages[at] = {
    ...question,
    attachments: question.attachments!.map(
      (attachment, index): Attachment => ({ ...attachment, preview_url: attachments[index].previewUrl }),
    ),
  };
  return { ...chat, messages };
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function preparingStatus(event: StreamEvent): string {
  return `正在整理 ${count(event.attachment_count) || 1} 个本地附件`;
}

export function contextNotice(event: StreamEvent): string {
  const first =
    event.shortened_latest === true ? "本次附件内容已截取" : `已省略较早的 ${count(event.dropped_messages)} 条消息`;
  const contextLength = count(event.context_length) || 32768;
  return `${first}，以适配当前 ${Math.round(contextLength / 1024)}K 上下文。可到设置调整上下文大小。`;
}

/** The event's error text, or the default when it has none. */
export function answerError(event: StreamEvent): string {
  return nonEmptyText(event.error) ?? "生成失败";
}

export interface AnswerProblem {
  text: string;
  /** The runtime's stored reason, as opposed to the page's own explanation. */
  failed: boolean;
}

/**
 * Why a finished answer is missing or incomplete, for the line under it: the
 * runtime's stored reason when it has one, else a plain explanation of an
 * answer without text. A complete answer, or one the user stopped after its
 * first words, has none.
 */
export function answerProblem(message: Message): AnswerProblem | null {
  const reason = message.error?.trim() ?? "";
  if (message.content !== "") return reason === "" ? null : { text: reason, failed: true };
  if (reason !== "") return { text: `未生成回答：${reason}`, failed: true };
  if ((message.thinking ?? "") !== "") return { text: "未生成回答：模型只有思考过程，没有给出回答。", failed: false };
  return { text: "未生成回答：回答在给出任何文字之前就结束了。", failed: false };
}
