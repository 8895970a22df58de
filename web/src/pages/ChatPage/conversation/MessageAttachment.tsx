// One file of a question, as a small card: an image with a local preview is a
// thumbnail that opens the preview; a stored image opens from the runtime; any
// other file shows a document icon.

import { useState } from "react";
import { FileText, Maximize2 } from "lucide-react";
import type { Attachment } from "../../../api/types";
import { formatBytes } from "../../../lib/format";

interface MessageAttachmentProps {
  attachment: Attachment;
  onPreview(name: string, url: string): void;
  onOpenStored(): void;
}

export function MessageAttachment({ attachment, onPreview, onOpenStored }: MessageAttachmentProps) {
  // A local preview address dies with the page instance that made it; a dead
  // one falls back to opening the stored image.
  const [previewBroken, setPreviewBroken] = useState(false);
  const isImage = attachment.kind === "image" || attachment.media_type.startsWith("image/");
  const preview = attachment.preview_url && !previewBroken ? attachment.preview_url : undefined;

  let visual;
  if (preview) {
    visual = (
      <button type="button" className="attachment-thumb" title="放大查看图片" onClick={() => onPreview(attachment.name, preview)}>
        <img src={preview} alt={attachment.name} onError={() => setPreviewBroken(true)} />
      </button>
    );
  } else if (isImage) {
    visual = (
      <button type="button" className="attachment-stored-image" title="查看本地图片" aria-label={`查看本地图片 ${attachment.name}`} onClick={onOpenStored}>
        <Maximize2 size={16} />
      </button>
    );
  } else {
    visual = (
      <span className="attachment-icon" aria-hidden="true">
        <FileText size={18} />
      </span>
    );
  }
  return (
    <div className={`message-attachment ${preview ? "with-thumb" : ""}`}>
      {visual}
      <span className="attachment-text">
        <span className="attachment-name" title={attachment.name}>
          {attachment.name}
        </span>
        <span className="attachment-size">{formatBytes(attachment.size)}</span>
      </span>
    </div>
  );
}
