// The size of 1rem in pixels, kept current: the user's text size can change
// while the page is open, and with it the size of everything set in rem.
// Watching an element whose size follows the text (a line of text) notices
// the change; the root's size is read only then, not on every redraw.

import { useEffect, useState } from "react";
import type { RefObject } from "react";

const kUsualRemPixels = 16;

function remPixels(): number {
  // The start screen is drawn at build time, where there is no document.
  if (typeof document === "undefined") return kUsualRemPixels;
  const size = parseFloat(getComputedStyle(document.documentElement).fontSize);
  return size > 0 ? size : kUsualRemPixels;
}

export function useRemPixels(textElement: RefObject<HTMLElement | null>): number {
  const [pixels, setPixels] = useState(remPixels);
  useEffect(() => {
    const element = textElement.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setPixels(remPixels()));
    observer.observe(element);
    return () => observer.disconnect();
  }, [textElement]);
  return pixels;
}
