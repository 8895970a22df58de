// One file waiting in the composer: its thumbnail or icon, name and size, a
// remove button, and for text files a peek at their first 12 KB.

import { FileText, X } from "lucide-react";
import { formatBytes } from "../../../lib/format";
import type { PendingAttachment } from "../../../lib/attachments";

interface PendingAttachmentCardProps {
  attachment: PendingAttachment;
  onPreview(name: string, url: string): void;
  onRemove(): void;
}

export function PendingAttachmentCard({ attachment, onPreview, onRemove }: PendingAttachmentCardProps) {
  const { file, kind, previewUrl, textPreview } = attachment;
  return (
    <li className="pending-attachment">
      <div className="pending-card">
        {kind === "image" && previewUrl ? (
          <button type="button" className="pending-thumb" title="放大查看图片" onClick={() => onPreview(file.name, previewUrl)}>
            <img src={previewUrl} alt={file.name} />
          </button>
        ) : (
          <span className="pending-icon" aria-hidden="true">
            <FileText size={18} />
          </span>
        )}
        <span className="pending-text">
          <span className="pending-name" title={file.name}>
            {file.name}
          </span>
          <span className="pending-meta">
            {formatBytes(file.size)} · {kind === "image" ? "图片" : "本地文件"}
          </span>
        </span>
        <button type="button" className="icon-button pending-remove" title="移除附件" aria-label={`移除 ${file.name}`} onClick={onRemove}>
          <X size={15} />
        </button>
      </div>
      {textPreview && (
        <details className="pending-preview">
          <summary>查看内容片段（仅本机，前 12KB）</summary>
          {/* Focusable, so that the preview can be scrolled by keyboard. */}
          <pre tabIndex={0}>{textPreview}</pre>
        </details>
      )}
    </li>
  );
}
