// An image shown large over a dark backdrop (its state is useImagePreview).
// Escape, a press on the backdrop or the close button closes it; it holds
// the keyboard focus while open.

import { useRef } from "react";
import { X } from "lucide-react";
import { useDialogFocus } from "../../lib/useDialogFocus";
import type { ImagePreview } from "./useImagePreview";

export function ImagePreviewDialog({ preview, onClose }: { preview: ImagePreview; onClose(): void }) {
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(dialog, onClose);
  return (
    <div
      className="image-preview-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={dialog}
        className="image-preview"
        role="dialog"
        aria-modal="true"
        aria-label={`${preview.name} 图片预览`}
        tabIndex={-1}
      >
        <button type="button" className="image-preview-close" aria-label="关闭图片预览" title="关闭" onClick={onClose}>
          <X size={18} />
        </button>
        <img src={preview.url} alt={preview.name} />
        <div className="image-preview-name">{preview.name}</div>
      </div>
    </div>
  );
}
