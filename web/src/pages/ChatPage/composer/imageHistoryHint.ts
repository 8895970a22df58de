// The composer's hint when the shown chat's history holds an image that the
// chosen model cannot take.

import type { Message, ModelEntry } from "../../../api/types";

/** Whether a stored or local file of the chat is an image, as the runtime counts them for the model. */
export function hasImageAttachment(messages: Message[]): boolean {
  return messages.some((message) =>
    (message.attachments ?? []).some(
      (attachment) => attachment.kind === "image" || (!attachment.kind && attachment.media_type.startsWith("image/")),
    ),
  );
}

/**
 * What to do when the chat's history holds an image the chosen model cannot
 * take: the runtime sends the whole history with every question and would
 * refuse it.
 */
export function imageHistoryHint(messages: Message[], model: ModelEntry | undefined): string | null {
  if (!model || !hasImageAttachment(messages)) return null;
  if (!model.supports_image) return `这个会话里有图片，${model.name} 不支持图片。请换用支持图片的模型，或新建会话再问`;
  if (!model.vision_installed) return `这个会话里有图片，请先在「离线模型」中补全 ${model.name} 的图片能力`;
  return null;
}
