// The scrolling column of messages, or the welcome block when there are none.

import type { RefObject } from "react";
import type { Message } from "../../../api/types";
import { MessageItem } from "./MessageItem";
import type { MessageActions } from "./MessageItem";
import { useOlderMessages } from "./useOlderMessages";
import { WaitingIndicator } from "./WaitingIndicator";
import { WelcomeBlock } from "./WelcomeBlock";

interface MessageListProps {
  chatKey: string | undefined;
  messages: Message[];
  busy: boolean;
  /** The waiting indicator's text, when it is shown. */
  waitingText: string | null;
  showModelButton: boolean;
  actions: MessageActions;
  list: RefObject<HTMLDivElement | null>;
  onScroll(): void;
}

export function MessageList(props: MessageListProps) {
  const { messages, busy, waitingText, actions, list } = props;
  const visible = messages.filter((message) => message.role !== "system");
  const older = useOlderMessages(visible, props.chatKey, list);
  const drawn = older.drawn;
  const empty = visible.length === 0;
  const offset = visible.length - drawn.length;

  return (
    <div
      className={`messages ${empty ? "empty" : ""}`}
      ref={list}
      onScroll={() => {
        props.onScroll();
        older.onScroll();
      }}
    >
      {empty ? (
        <WelcomeBlock showModelButton={props.showModelButton} />
      ) : (
        <div className="message-column">
          {drawn.map((message, index) => {
            const position = offset + index;
            const isLast = position === visible.length - 1;
            return (
              <MessageItem
                key={position}
                message={message}
                index={position}
                isLast={isLast}
                receiving={busy && isLast}
                actions={actions}
              />
            );
          })}
          {waitingText !== null && <WaitingIndicator statusText={waitingText} />}
        </div>
      )}
    </div>
  );
}
