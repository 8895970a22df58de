// Whether the system asks for less motion: scrolling then jumps instead of
// gliding. Read at each use, so that a change of the setting applies at once.

export function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}
