// Driving the interface by keyboard alone: Tab to a control, and what the
// focused control is and whether it shows a focus ring.

import { expect } from "vitest";
import type { Page } from "playwright-core";

export interface Focused {
  /** The accessible name as a user would hear it: label, else text, else title. */
  name: string;
  tag: string;
  /** Whether the control, or the box right around it, draws a focus indicator: an outline or a shadow. */
  ring: boolean;
}

export function focused(page: Page): Promise<Focused | null> {
  return page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    if (!element || element === document.body) return null;
    const outlined = (candidate: Element | null) => {
      const style = candidate && getComputedStyle(candidate);
      return style !== null && style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
    };
    // A field may leave the ring to the box right around it (the composer's).
    const ring = outlined(element) || getComputedStyle(element).boxShadow !== "none" || outlined(element.parentElement);
    const name = element.getAttribute("aria-label") ?? (element.textContent?.trim() || element.getAttribute("title") || "");
    return { name, tag: element.tagName.toLowerCase(), ring };
  });
}

/**
 * Presses Tab (Shift+Tab when backward) until the focused control's name is
 * `name` (or matches it), and checks that it shows its focus ring. Fails
 * after `limit` presses, listing the controls it passed.
 */
export async function tabTo(page: Page, name: string | RegExp, { backward = false, limit = 80 } = {}): Promise<void> {
  const passed: string[] = [];
  const matches = (text: string) => (typeof name === "string" ? text === name : name.test(text));
  for (let press = 0; press < limit; press++) {
    await page.keyboard.press(backward ? "Shift+Tab" : "Tab");
    const now = await focused(page);
    if (now && matches(now.name)) {
      expect(now.ring, `${now.name} shows a focus ring`).toBe(true);
      return;
    }
    passed.push(now?.name ?? "(nothing)");
  }
  throw new Error(`Tab did not reach ${name}; it passed: ${passed.join(" | ")}`);
}

export async function focusedName(page: Page): Promise<string | undefined> {
  return (await focused(page))?.name;
}

/**
 * Tabs through every control of the page once around (at most `limit`
 * presses) and returns the names of those that showed no focus ring, and
 * "(the page itself)" when a Tab left the focus on the page.
 */
export async function controlsWithoutRing(page: Page, limit = 200): Promise<string[]> {
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  const missing: string[] = [];
  for (let press = 0; press < limit; press++) {
    await page.keyboard.press("Tab");
    const seenBefore = await page.evaluate(() => {
      const element = document.activeElement as (HTMLElement & { seenByTab?: boolean }) | null;
      if (!element || element.seenByTab) return true;
      element.seenByTab = true;
      return false;
    });
    if (seenBefore) break;
    const now = await focused(page);
    // Focus resting on the page itself is a Tab stop that shows nothing.
    if (!now) missing.push("(the page itself)");
    else if (!now.ring) missing.push(`${now.tag} ${now.name}`);
  }
  return missing;
}
