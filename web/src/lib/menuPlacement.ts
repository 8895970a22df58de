// Where a small pop-up menu goes beside the element it belongs to, in window
// coordinates: on the preferred side when it fits there (inside the region it
// belongs to, such as a scrolled list's visible part), else on the other side
// when that fits, and always kept inside the window.

export interface MenuBox {
  top: number;
  left: number;
}

export interface AnchorRect {
  top: number;
  bottom: number;
  right: number;
}

export interface MenuPlacementInput {
  anchor: AnchorRect;
  /** The visible region the menu should stay within where it can. */
  region: { top: number; bottom: number };
  width: number;
  height: number;
  viewportWidth: number;
  viewportHeight: number;
  preferDown: boolean;
}

// The menu overlaps its anchor slightly and sits a little in from its right
// edge, as if it grew out of the anchor's corner button.
const kOverlap = 4;
const kInset = 6;
const kMargin = 8;

export function placeMenu(input: MenuPlacementInput): MenuBox {
  const { anchor, region, width, height, viewportWidth, viewportHeight, preferDown } = input;
  const below = anchor.bottom - kOverlap;
  const above = anchor.top + kOverlap - height;
  const fitsBelow = below + height <= Math.min(region.bottom, viewportHeight - kMargin);
  const fitsAbove = above >= Math.max(region.top, kMargin);
  const down = preferDown ? fitsBelow || !fitsAbove : fitsBelow && !fitsAbove;
  return {
    top: clamp(down ? below : above, kMargin, viewportHeight - kMargin - height),
    left: clamp(anchor.right - kInset - width, kMargin, viewportWidth - kMargin - width),
  };
}

function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high));
}
