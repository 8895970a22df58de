// Draws only the rows of a long fixed-height list that are in or near view.
// The scroll container holds a spacer above and below the drawn rows, so its
// scroll height is that of the whole list. Redraws only when the range of
// drawn rows changes, not on every scroll event.

import { useCallback, useEffect, useState } from "react";
import type { RefObject, UIEvent } from "react";

export interface WindowRange {
  start: number;
  end: number;
}

export interface WindowedList extends WindowRange {
  padTop: number;
  padBottom: number;
  onScroll(event: UIEvent<HTMLElement>): void;
}

// Before layout is known (or where there is none, as in tests) assume a tall
// window, so that short lists are always drawn whole.
const kFallbackViewport = 1200;

export function windowRange(
  count: number,
  rowHeight: number,
  scrollTop: number,
  viewport: number,
  overscan: number,
): WindowRange {
  const height = viewport > 0 ? viewport : kFallbackViewport;
  const first = Math.floor(Math.max(0, scrollTop) / rowHeight);
  const start = Math.max(0, first - overscan);
  const end = Math.min(count, first + Math.ceil(height / rowHeight) + overscan);
  return { start, end: Math.max(start, end) };
}

/**
 * container: the scrolling element, positioned (it is the rows' offset
 * parent); rows: the element holding the rows, whose offset inside the
 * container (a heading above them) is subtracted.
 */
export function useWindowedList(
  count: number,
  rowHeight: number,
  container: RefObject<HTMLElement | null>,
  rows: RefObject<HTMLElement | null>,
  overscan = 8,
): WindowedList {
  const [range, setRange] = useState<WindowRange>(() => windowRange(count, rowHeight, 0, 0, overscan));

  const update = useCallback(() => {
    const element = container.current;
    if (!element) return;
    const offset = rows.current?.offsetTop ?? 0;
    const next = windowRange(count, rowHeight, element.scrollTop - offset, element.clientHeight, overscan);
    setRange((current) => (current.start === next.start && current.end === next.end ? current : next));
  }, [container, rows, count, rowHeight, overscan]);

  useEffect(() => {
    update();
    const element = container.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => observer.disconnect();
  }, [container, update]);

  const end = Math.min(range.end, count);
  const start = Math.min(range.start, end);
  return {
    start,
    end,
    padTop: start * rowHeight,
    padBottom: (count - end) * rowHeight,
    onScroll: update,
  };
}
