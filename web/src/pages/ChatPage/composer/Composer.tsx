// The input box: files waiting to be sent, the growing text field, and the
// row with the model choice, the attach button and the send/stop button.

import { useLayoutEffect } from "react";
import type { KeyboardEvent } from "react";
import { ArrowUp, Loader2, Paperclip, Square } from "lucide-react";
import { ModelPicker } from "../../../components/ModelPicker/ModelPicker";
import { kFileChooserAccept } from "../../../lib/attachments";
import { kStopKeys } from "../../../lib/shortcuts";
import { PendingAttachmentCard } from "./PendingAttachmentCard";
import type { ComposerState } from "./useComposer";

const kMaxFieldHeight = 180;

interface ComposerProps {
  composer: ComposerState;
  busy: boolean;
  onSend(): void;
  onStop(): void;
  onPreview(name: string, url: string): void;
}

export function Composer({ composer, busy, onSend, onStop, onPreview }: ComposerProps) {
  const { text, pending, picking, selectedModel, textField } = composer;
  const canSend = selectedModel !== undefined && (text.trim() !== "" || pending.length > 0);

  // An empty field keeps the one-line height its style gives it, the height
  // the start screen was drawn with: the measured height is rounded to whole
  // pixels, and setting it would move the row below by a fraction of one.
  useLayoutEffect(() => {
    const field = textField.current;
    if (!field) return;
    if (text === "") {
      field.style.height = "";
      return;
    }
    field.style.height = "auto";
    field.style.height = `${Math.min(field.scrollHeight, kMaxFieldHeight)}px`;
  }, [text, textField]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey) return;
    // Enter that confirms an input method's candidate is not a send.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    if (!busy) onSend();
  };

  return (
    <div className="composer">
      {pending.length > 0 && (
        <ul className="composer-attachment-list">
          {pending.map((attachment) => (
            <PendingAttachmentCard
              key={attachment.id}
              attachment={attachment}
              onPreview={onPreview}
              onRemove={() => composer.removeAttachment(attachment.id)}
            />
          ))}
        </ul>
      )}
      {picking && (
        <div className="composer-attachment-loading" role="status">
          <Loader2 className="spin" size={16} />
          <span>
            <strong>正在读取本地文件</strong>
            <span>文件只在本机处理，请稍候…</span>
          </span>
        </div>
      )}
      <textarea
        ref={textField}
        className="composer-input"
        rows={1}
        value={text}
        placeholder={selectedModel ? "输入问题…" : "请先从下方选择或下载一个模型"}
        aria-label="问题"
        onChange={(event) => composer.setText(event.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="composer-footer">
        <div className="composer-tools">
          <ModelPicker selectedModelId={composer.selectedModelId} selectModel={composer.selectModel} disabled={busy} />
          {selectedModel && (
            <button
              type="button"
              className="composer-attachment-button"
              title="添加本地文件（仅在本机处理）"
              // The name holds what the button shows, so that speech input
              // finds it by its words, and what it does.
              aria-label={`${picking ? "读取中…" : "添加文件"}（添加本地文件，仅在本机处理）`}
              disabled={busy || picking}
              onClick={() => void composer.pickAttachment(busy)}
            >
              {picking ? <Loader2 className="spin" size={15} /> : <Paperclip size={15} />}
              {picking ? "读取中…" : "添加文件"}
            </button>
          )}
          <input
            ref={composer.fileInput}
            type="file"
            multiple
            hidden
            accept={kFileChooserAccept}
            onChange={(event) => void composer.addAttachments(Array.from(event.target.files ?? []))}
          />
        </div>
        {busy ? (
          <button
            type="button"
            className="send-button stop"
            aria-label="停止生成"
            title={`停止生成（${kStopKeys}）`}
            aria-keyshortcuts="Escape"
            onClick={() => {
              // The button turns into the send button, disabled while the
              // field is empty: the focus goes back to the field.
              textField.current?.focus();
              onStop();
            }}
          >
            <Square size={13} fill="currentColor" />
          </button>
        ) : (
          <button type="button" className="send-button" aria-label="发送" title="发送" disabled={!canSend} onClick={onSend}>
            <ArrowUp size={17} />
          </button>
        )}
      </div>
    </div>
  );
}
