// The sidebar's two confirmation dialogs. Their state lives in useChatActions.

import { useId } from "react";
import { Trash2 } from "lucide-react";
import { clampCharacters } from "../../lib/text";
import { Modal } from "../Modal";
import type { ChatActions } from "./useChatActions";
import { kUntitledChat } from "./useChatActions";

const kTitleLimit = 60;

interface DialogProps {
  actions: ChatActions;
  /** Where focus goes on closing when the chat's menu button is gone. */
  fallbackFocus(): HTMLElement | null;
}

export function RenameDialog({ actions, fallbackFocus }: DialogProps) {
  const canSave = actions.text.trim() !== "" && !actions.busy;
  const textId = useId();
  return (
    <Modal
      className="chat-action-modal"
      label="重命名会话"
      describedBy={textId}
      onClose={actions.closeDialogs}
      fallbackFocus={fallbackFocus}
    >
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void actions.submitRename();
        }}
      >
        <h2>重命名会话</h2>
        <p className="modal-text" id={textId}>
          设置一个容易识别的本地会话名称。
        </p>
        <input
          className="text-field"
          aria-label="会话名称"
          autoFocus
          value={actions.text}
          onChange={(event) => {
            // An input method's unfinished text is left alone; the limit
            // applies once it is committed.
            const { value } = event.target;
            const composing = (event.nativeEvent as InputEvent).isComposing;
            actions.setText(composing ? value : clampCharacters(value, kTitleLimit));
          }}
          onCompositionEnd={(event) => actions.setText(clampCharacters(event.currentTarget.value, kTitleLimit))}
        />
        {actions.error && <div className="form-error" role="alert">{actions.error}</div>}
        <div className="modal-actions">
          <button type="button" className="button secondary" onClick={actions.closeDialogs}>
            取消
          </button>
          <button type="submit" className="button primary" disabled={!canSave}>
            {actions.busy ? "保存中…" : "保存"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

// Focus starts on 取消: Enter right after opening keeps the chat.
export function DeleteDialog({ actions, fallbackFocus }: DialogProps) {
  const title = actions.target?.title || kUntitledChat;
  const textId = useId();
  return (
    <Modal
      className="chat-action-modal"
      label="删除会话"
      describedBy={textId}
      onClose={actions.closeDialogs}
      fallbackFocus={fallbackFocus}
    >
      <div className="delete-mark" aria-hidden="true">
        <Trash2 size={18} />
      </div>
      <h2>删除会话？</h2>
      <p className="modal-text" id={textId}>
        “{title}”及其中的本地消息将被永久删除。
      </p>
      {actions.error && <div className="form-error" role="alert">{actions.error}</div>}
      <div className="modal-actions">
        <button type="button" className="button secondary" autoFocus onClick={actions.closeDialogs}>
          取消
        </button>
        <button
          type="button"
          className="button danger"
          disabled={actions.busy}
          onClick={() => void actions.confirmDelete()}
        >
          {actions.busy ? "删除中…" : "删除"}
        </button>
      </div>
    </Modal>
  );
}
