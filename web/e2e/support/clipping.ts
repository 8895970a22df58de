// Finds controls that the page does not show whole: scrolled into view, each
// visible control must lie inside the window and inside every ancestor that
// clips its content, show at its centre (not covered by something else), and
// hold its own content without cutting it off.

import type { Locator, Page } from "playwright-core";
import { saveScreenshot } from "./browser";

const kControls = "button, a[href], input:not([type=file]), select, textarea, summary";

/** Checks the controls inside scope: a menu or dialog covers the page below it. */
export function clippedControls(page: Page, scope = "body"): Promise<string[]> {
  return page.evaluate(({ scope, selector }) => {
    const problems: string[] = [];
    const nameOf = (element: HTMLElement) =>
      `${element.tagName.toLowerCase()} "${element.getAttribute("aria-label") ?? (element.textContent?.trim().slice(0, 30) || element.title)}"`;
    const inside = (inner: DOMRect, outer: DOMRect) =>
      inner.left >= outer.left - 0.5 &&
      inner.top >= outer.top - 0.5 &&
      inner.right <= outer.right + 0.5 &&
      inner.bottom <= outer.bottom + 0.5;
    const viewport = new DOMRect(0, 0, window.innerWidth, window.innerHeight);
    const root = document.querySelector<HTMLElement>(scope);
    if (root && root !== document.body && !inside(root.getBoundingClientRect(), viewport)) {
      problems.push(`${scope} is outside the window`);
    }
    for (const element of root?.querySelectorAll<HTMLElement>(selector) ?? []) {
      const style = getComputedStyle(element);
      if (style.visibility === "hidden" || element.getClientRects().length === 0) continue;
      element.scrollIntoView({ block: "nearest", inline: "nearest" });
      const box = element.getBoundingClientRect();
      if (!inside(box, viewport)) problems.push(`${nameOf(element)} is outside the window`);
      for (let parent = element.parentElement; parent; parent = parent.parentElement) {
        const clip = getComputedStyle(parent);
        if (clip.overflowX !== "visible" || clip.overflowY !== "visible") {
          if (!inside(box, parent.getBoundingClientRect())) problems.push(`${nameOf(element)} is cut off by ${parent.className}`);
        }
      }
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (!hit || !(element.contains(hit) || hit.contains(element))) problems.push(`${nameOf(element)} is covered`);
      const ownClip = element.tagName !== "TEXTAREA" && element.tagName !== "SELECT";
      if (ownClip && (element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1)) {
        problems.push(`${nameOf(element)} cuts off its content (${element.scrollWidth}×${element.scrollHeight} in ${element.clientWidth}×${element.clientHeight})`);
      }
    }
    return problems;
  }, { scope, selector: kControls });
}

/** The smallest window the app allows, and a large one. */
export const kCheckedWindows = [
  { width: 900, height: 620 },
  { width: 2560, height: 1440 },
];

/**
 * Shows the page's present state in each checked window size, keeps a
 * screenshot of it named `name`-WxH (scrolled to `showing` when given, the
 * part of a long page the state is about), and returns the controls that are
 * not shown whole there. The window size is restored afterwards.
 */
export async function clippedInWindowSizes(page: Page, name: string, showing?: Locator): Promise<string[]> {
  const original = page.viewportSize();
  const problems: string[] = [];
  for (const size of kCheckedWindows) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await showing?.evaluate((element) => element.scrollIntoView({ block: "center" }));
    await saveScreenshot(page, `${name}-${size.width}x${size.height}`);
    for (const problem of await clippedControls(page)) problems.push(`${size.width}x${size.height}: ${problem}`);
  }
  if (original) await page.setViewportSize(original);
  return problems;
}
