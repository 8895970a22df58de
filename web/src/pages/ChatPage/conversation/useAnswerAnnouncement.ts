// What a screen reader hears of an answer: nothing while it streams (a
// polite region that changed with every piece would read fragments over and
// over), then the whole answer once, when it has been received. The text is
// the answer as drawn, so that the reader says its words, not its markdown.

import { useEffect, useRef, useState } from "react";
import type { RefObject } from "react";

export interface Announcement {
  /** Counts announcements, so that the same text said twice is heard twice. */
  id: number;
  text: string;
}

/** The drawn text of the last answer in the list, its blocks on lines of their own. */
function lastAnswerText(list: HTMLElement): string {
  const answers = list.querySelectorAll(".message.assistant .markdown");
  const answer = answers[answers.length - 1];
  if (!answer) return "";
  return Array.from(answer.querySelectorAll(".md-block"), (block) => block.textContent?.trim() ?? "")
    .filter(Boolean)
    .join("\n");
}

/** `lastAnswerId` is the id of the chat's last answer as the page shows it. */
export function useAnswerAnnouncement(
  list: RefObject<HTMLElement | null>,
  chatKey: string | undefined,
  busy: boolean,
  lastAnswerId: string | undefined,
) {
  const [announcement, setAnnouncement] = useState<Announcement | null>(null);
  const previous = useRef({ chatKey, busy });
  // The answer that was last while the page was idle: a refused or failed
  // regeneration shows it again at the end, and it is no new answer.
  const settledAnswerId = useRef<string | undefined>(undefined);

  useEffect(() => {
    const before = previous.current;
    previous.current = { chatKey, busy };
    if (busy) return;
    const settled = settledAnswerId.current;
    settledAnswerId.current = lastAnswerId;
    // Only the end of an answer on the chat that stays on screen; opening
    // another chat says nothing.
    if (!before.busy || before.chatKey !== chatKey || lastAnswerId === settled || !list.current) return;
    const text = lastAnswerText(list.current);
    if (text !== "") setAnnouncement((current) => ({ id: (current?.id ?? 0) + 1, text }));
  }, [list, chatKey, busy, lastAnswerId]);

  return announcement;
}
