// An image shown large over a dark backdrop, and the page's state for it.
// Escape, a press on the backdrop or the close button closes it; it holds
// the keyboard focus while open.

import { useCallback, useEffect, useRef, useState } from "react";
import { X } from "lucide-react";
import { useDialogFocus } from "../../lib/useDialogFocus";

export interface ImagePreview {
  name: string;
  url: string;
  /** The address was made for this dialog and is released when it closes. */
  revokeOnClose: boolean;
}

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

/** The open preview, if any; an address made for it is released when it closes or the page goes. */
export function useImagePreview() {
  const [shown, setShown] = useState<ImagePreview | null>(null);
  const current = useRef<ImagePreview | null>(null);
  const show = useCallback((next: ImagePreview | null) => {
    if (current.current?.revokeOnClose) URL.revokeObjectURL(current.current.url);
    current.current = next;
    setShown(next);
  }, []);
  useEffect(() => () => show(null), [show]);
  const close = useCallback(() => show(null), [show]);
  return { shown, open: show, close };
}
