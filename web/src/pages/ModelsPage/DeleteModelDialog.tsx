// Asks before a model's files are deleted, in the app's own dialog like the
// chat delete dialog. Focus starts on 取消: Enter right after opening keeps
// the model. It is drawn at the document's root: the model list contains
// its layout (for its container queries), which would confine a fixed
// backdrop to the list.

import { useId } from "react";
import { createPortal } from "react-dom";
import { Trash2 } from "lucide-react";
import type { ModelEntry } from "../../api/types";
import { Modal } from "../../components/Modal";

interface DeleteModelDialogProps {
  model: ModelEntry;
  onConfirm(): void;
  onClose(): void;
}

export function DeleteModelDialog({ model, onConfirm, onClose }: DeleteModelDialogProps) {
  const textId = useId();
  return createPortal(
    <Modal className="chat-action-modal" label="删除模型" describedBy={textId} onClose={onClose}>
      <div className="delete-mark" aria-hidden="true">
        <Trash2 size={18} />
      </div>
      <h2>删除 {model.name}？</h2>
      <p className="modal-text" id={textId}>
        之后可以重新下载。
      </p>
      <div className="modal-actions">
        <button type="button" className="button secondary" autoFocus onClick={onClose}>
          取消
        </button>
        <button type="button" className="button danger" onClick={onConfirm}>
          删除
        </button>
      </div>
    </Modal>,
    document.body,
  );
}
