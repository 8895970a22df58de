// Live regions of the chat page, present from the start so that screen
// readers follow their changes: the status text while an answer is awaited,
// and each received answer once (see useAnswerAnnouncement).

import type { Announcement } from "./useAnswerAnnouncement";

export function ChatAnnouncer({ status, answer }: { status: string | null; answer: Announcement | null }) {
  return (
    <div className="visually-hidden">
      <div role="status">{status}</div>
      <div aria-live="polite">{answer && <p key={answer.id}>{answer.text}</p>}</div>
    </div>
  );
}
