// A dialog card centred on a blurred backdrop. A press on the backdrop itself
// (not on the card) closes it when the caller allows that.

import type { ReactNode } from "react";
import { X } from "lucide-react";

interface ModalProps {
  className?: string;
  label: string;
  onClose?: () => void;
  closeOnBackdrop?: boolean;
  children: ReactNode;
}

export function Modal({ className, label, onClose, closeOnBackdrop = true, children }: ModalProps) {
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (closeOnBackdrop && event.target === event.currentTarget) onClose?.();
      }}
    >
      <div className={`modal ${className ?? ""}`} role="dialog" aria-modal="true" aria-label={label}>
        {onClose && (
          <button type="button" className="icon-button modal-close" title="关闭" aria-label="关闭" onClick={onClose}>
            <X size={17} />
          </button>
        )}
        {children}
      </div>
    </div>
  );
}
