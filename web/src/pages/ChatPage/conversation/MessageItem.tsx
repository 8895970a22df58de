// One message of the conversation: the user's question as plain text with its
// files, or the assistant's answer as markdown under its thinking section,
// with copy and (on the last message) regenerate actions.

import { memo, useEffect, useState } from "react";
import { Check, Copy, RotateCcw } from "lucide-react";
import type { Message } from "../../../api/types";
import velmoIcon from "../../../assets/velmo-icon.png";
import { MarkdownView } from "../../../components/MarkdownView/LazyMarkdownView";
import { copyText } from "../../../lib/clipboard";
import { answerProblem } from "./chatRecords";
import { MessageAttachment } from "./MessageAttachment";
import { ThinkingSection } from "./ThinkingSection";

export interface MessageActions {
  regenerate(): void;
  preview(name: string, url: string): void;
  openStored(messageId: string, index: number, name: string): void;
}

interface MessageItemProps {
  message: Message;
  /** Position in the chat; it names the answer's footnote anchors, and unlike the
   * id it stays the same when the runtime's copy replaces a streamed answer. */
  index: number;
  isLast: boolean;
  /** This answer is being received right now. */
  receiving: boolean;
  actions: MessageActions;
}

export const MessageItem = memo(function MessageItem({ message, index, isLast, receiving, actions }: MessageItemProps) {
  const isUser = message.role === "user";
  const drawn = useDrawnOnce();
  const classes = ["message", isUser ? "user" : "assistant", receiving && "receiving", drawn && "drawn"];
  return (
    <article className={classes.filter(Boolean).join(" ")}>
      <div className="message-role">{isUser ? "你" : <img src={velmoIcon} alt="Velmo" />}</div>
      <div className="message-body">
        {isUser ? <UserBody message={message} actions={actions} /> : <AssistantBody message={message} index={index} isLast={isLast} receiving={receiving} actions={actions} />}
      </div>
    </article>
  );
});

/**
 * True from the frame after the message was first drawn. Only then may it skip
 * layout while out of view: its size is known by then, so the list does not
 * jump when it scrolls back in (WebKit does not anchor scrolling).
 */
function useDrawnOnce(): boolean {
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setDrawn(true));
    });
    return () => cancelAnimationFrame(frame);
  }, []);
  return drawn;
}

function UserBody({ message, actions }: { message: Message; actions: MessageActions }) {
  const attachments = message.attachments ?? [];
  return (
    <>
      {attachments.length > 0 && (
        <div className="message-attachments">
          {attachments.map((attachment, index) => (
            <MessageAttachment
              key={index}
              attachment={attachment}
              onPreview={actions.preview}
              onOpenStored={() => actions.openStored(message.id, index, attachment.name)}
            />
          ))}
        </div>
      )}
      {message.content !== "" && <div className="user-text">{message.content}</div>}
    </>
  );
}

// A finished answer without text (a failure, a stop before the first piece,
// an answer of thinking only) says why and keeps "重新生成" within reach, the
// only way on when the answer being replaced is gone. While the answer is
// received it offers nothing to copy or regenerate yet.
function AssistantBody({ message, index, isLast, receiving, actions }: MessageItemProps) {
  const thinking = message.thinking ?? "";
  const hasText = message.content !== "";
  const problem = receiving ? null : answerProblem(message);
  return (
    <>
      {thinking !== "" && <ThinkingSection thinking={thinking} active={receiving && !hasText} />}
      {hasText && <MarkdownView text={message.content} idPrefix={`m${index}`} />}
      {problem && <p className={`answer-problem ${problem.failed ? "failed" : ""}`}>{problem.text}</p>}
      {!receiving && (hasText || isLast) && (
        <div className={`message-actions ${problem ? "shown" : ""}`}>
          {hasText && <CopyButton text={message.content} />}
          {isLast && <RegenerateButton labelled={problem !== null} onClick={actions.regenerate} />}
        </div>
      )}
    </>
  );
}

// Under an answer that went wrong it is the way on, and says so in words.
function RegenerateButton({ labelled, onClick }: { labelled: boolean; onClick(): void }) {
  if (labelled) {
    return (
      <button type="button" className="button ghost regenerate-labelled" onClick={onClick}>
        <RotateCcw size={14} /> 重新生成
      </button>
    );
  }
  return (
    <button type="button" className="icon-button" title="重新生成" aria-label="重新生成" onClick={onClick}>
      <RotateCcw size={15} />
    </button>
  );
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (!(await copyText(text))) return;
    setCopied(true);
    setTimeout(() => setCopied(false), 1600);
  };
  return (
    <button type="button" className="icon-button" title="复制" aria-label={copied ? "已复制" : "复制"} onClick={() => void copy()}>
      {copied ? <Check size={15} /> : <Copy size={15} />}
    </button>
  );
}
