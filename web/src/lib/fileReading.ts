// Reading an attachment's content: the beginning of a text file for the
// composer's preview, a whole file in base64 for sending, and a file made
// from the base64 the shell's picker returned. Every failure to read is the
// same message to the user.

import type { PickedLocalFile } from "../api/types";
import { isTextFile } from "./attachments";

/** How much of a text file the composer shows. */
export const kTextPreviewBytes = 12 * 1024;

const kReadFailedMessage = "读取附件失败";

/** The first 12 KiB of a text or code file as text, or undefined when it shows nothing. */
export async function readTextPreview(file: File): Promise<string | undefined> {
  if (!isTextFile(file.name)) return undefined;
  try {
    const bytes = await file.slice(0, kTextPreviewBytes).arrayBuffer();
    const text = new TextDecoder().decode(bytes).replaceAll("\0", "").trim();
    return text === "" ? undefined : text;
  } catch {
    return undefined;
  }
}

/** The whole file in standard base64, read the way the browser reads a data address. */
export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      const comma = url.indexOf(",");
      if (comma < 0) reject(new Error(kReadFailedMessage));
      else resolve(url.slice(comma + 1));
    };
    reader.onerror = () => reject(new Error(kReadFailedMessage));
    reader.readAsDataURL(file);
  });
}

/** A file made from what the shell's picker returned; content that is not base64 fails to read. */
export function fileFromPicked(picked: PickedLocalFile): File {
  try {
    const binary = atob(picked.data);
    const bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
    const type = picked.media_type || picked.mediaType || "application/octet-stream";
    return new File([bytes], picked.name, { type });
  } catch {
    throw new Error(kReadFailedMessage);
  }
}
