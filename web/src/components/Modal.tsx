// A dialog card centred on a blurred backdrop. A press on the backdrop itself
// (not on the card) closes it when the caller allows that; Escape closes it
// too. It holds the keyboard focus while open (see useDialogFocus).

import { useRef } from "react";
import type { ReactNode } from "react";
import { X } from "lucide-react";
import { useDialogFocus } from "../lib/useDialogFocus";

interface ModalProps {
  className?: string;
  label: string;
  onClose?: () => void;
  /** What the close cross says it does; "关闭" unless closing means more. */
  closeLabel?: string;
  closeOnBackdrop?: boolean;
  /** The id of the text that says what the dialog is about, read after its label. */
  describedBy?: string;
  /** Where focus goes on closing when the control that opened the dialog is gone. */
  fallbackFocus?: () => HTMLElement | null;
  children: ReactNode;
}

export function Modal(props: ModalProps) {
  const { className, label, onClose, closeLabel = "关闭", closeOnBackdrop = true, describedBy, fallbackFocus, children } = props;
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(dialog, onClose, fallbackFocus);
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (closeOnBackdrop && event.target === event.currentTarget) onClose?.();
      }}
    >
      <div
        ref={dialog}
        className={`modal ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-describedby={describedBy}
        tabIndex={-1}
      >
        {onClose && (
          <button type="button" className="icon-button modal-close" title={closeLabel} aria-label={closeLabel} onClick={onClose}>
            <X size={17} />
          </button>
        )}
        {children}
      </div>
    </div>
  );
}
