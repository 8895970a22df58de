// The rules that admit a local file as an attachment: the limits, the kinds
// of file and the file chooser's accept list. The kinds and the size limit
// come from the runtime's own table (attachmentTypes.json, written from
// runtime/base/attachment_types.cpp and checked against it by the C++ tests),
// so a refusal comes before anything is read or sent (reading is in
// fileReading.ts).

import type { ModelEntry } from "../api/types";
import { kMiB } from "./byteUnits";
import attachmentTypes from "./attachmentTypes.json";

/** One row of the table: a key is an extension ("pdf") or a whole name ("makefile"), in lower case. */
interface AttachmentTypeRow {
  key: string;
  kind: string;
  mediaType: string;
  byExtension: boolean;
  byName: boolean;
}

const kTypes: AttachmentTypeRow[] = attachmentTypes.types;
const kImageRows = kTypes.filter((row) => row.kind === "image");
const kDocumentRows = kTypes.filter((row) => row.kind !== "image");

export const kMaxAttachments = 6;
export const kMaxFileBytes = attachmentTypes.sizeLimit;
export const kMaxTotalBytes = 40 * kMiB;

export const kImageMediaTypes = [...new Set(kImageRows.map((row) => row.mediaType))];

const kDocumentExtensions = kDocumentRows.filter((row) => row.byExtension).map((row) => row.key);

/** What the web view's file chooser offers: every document kind, then the image types. */
export const kFileChooserAccept = [...kDocumentExtensions.map((extension) => `.${extension}`), ...kImageMediaTypes].join(
  ",",
);

export type AttachmentKind = "image" | "document";

/** One file waiting in the composer to be sent with the next question. */
export interface PendingAttachment {
  id: string;
  file: File;
  kind: AttachmentKind;
  previewUrl?: string;
  /** The content in base64, when the shell's picker already supplied it. */
  data?: string;
  textPreview?: string;
}

/** The text after the last ".", in lower case; "" for a name without one. */
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/**
 * The row a name is judged by, as the runtime judges it: its extension's row when that row matches
 * by extension, else the row of the whole name when that row matches by name (Makefile; "x.makefile"
 * has none, "app.dockerfile" is a Dockerfile by extension).
 */
function attachmentRow(name: string): AttachmentTypeRow | undefined {
  const extension = fileExtension(name);
  const whole = name.toLowerCase();
  return (
    kTypes.find((row) => row.byExtension && row.key === extension) ??
    kTypes.find((row) => row.byName && row.key === whole)
  );
}

/** The key of that row; "" for a name no row admits. */
export function attachmentKey(name: string): string {
  return attachmentRow(name)?.key ?? "";
}

/** A text or code file, whose beginning the composer shows. */
export function isTextFile(name: string): boolean {
  return attachmentRow(name)?.kind === "text";
}

function isDocumentFile(name: string): boolean {
  const kind = attachmentRow(name)?.kind;
  return kind !== undefined && kind !== "image";
}

const isImageName = (name: string) => attachmentRow(name)?.kind === "image";

export function isImageFile(file: { name: string; type: string }): boolean {
  return file.type.startsWith("image/") || isImageName(file.name);
}

interface FileFacts {
  name: string;
  type: string;
  size: number;
}

/**
 * The first rule that the new files break, as the message the user reads, or
 * null when all of them may be added. `model` is the selected installed model.
 */
export function admissionError(pending: FileFacts[], added: FileFacts[], model: ModelEntry | undefined): string | null {
  if (pending.length + added.length > kMaxAttachments) return "一次最多添加 6 个附件";
  if (added.some((file) => file.size > kMaxFileBytes)) return "单个本地文件不能超过 20 MB";
  const total = [...pending, ...added].reduce((sum, file) => sum + file.size, 0);
  if (total > kMaxTotalBytes) return "附件总大小不能超过 40 MB";
  const images = added.filter(isImageFile);
  const documents = added.filter((file) => !isImageFile(file));
  if (images.length > 0) {
    const unsupported = images.some(
      (file) => !kImageMediaTypes.includes(file.type) && !isImageName(file.name),
    );
    if (unsupported) return "图片仅支持 PNG、JPEG、WebP 或 GIF";
    if (!model?.supports_image) return "当前模型不支持图片，请切换支持图片的模型";
    if (!model.vision_installed) return `请先在「离线模型」中补全 ${model.name} 的图片能力`;
  }
  if (documents.some((file) => !isDocumentFile(file.name))) {
    return "暂不支持该文件格式；请选择图片、PDF、Office、文本或代码文件";
  }
  return null;
}
