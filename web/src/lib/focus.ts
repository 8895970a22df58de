// Finding and moving keyboard focus among the controls of a part of the page.

const kFocusable = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

/** The controls inside root that Tab reaches, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(kFocusable)).filter(
    (element) => element.tabIndex >= 0 && element.closest("[hidden], [inert]") === null,
  );
}

/**
 * Moves focus to the control `step` places from the focused one among
 * controls, wrapping at either end; from outside them, to the first (step
 * forward) or last (step back).
 */
export function moveFocus(controls: HTMLElement[], step: 1 | -1): void {
  if (controls.length === 0) return;
  const at = controls.indexOf(document.activeElement as HTMLElement);
  const next = at === -1 ? (step === 1 ? 0 : controls.length - 1) : (at + step + controls.length) % controls.length;
  controls[next].focus();
}

/** Whether the key event is typed into an input method's unfinished text. */
export function isComposing(event: KeyboardEvent): boolean {
  // 229 is what some engines report for keys an input method takes.
  return event.isComposing || event.keyCode === 229;
}
