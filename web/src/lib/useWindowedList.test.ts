import { describe, expect, it } from "vitest";
import { windowRange } from "./useWindowedList";

describe("windowRange", () => {
  const cases: { name: string; args: [number, number, number, number, number]; range: { start: number; end: number } }[] = [
    { name: "top of a long list", args: [1000, 50, 0, 500, 5], range: { start: 0, end: 15 } },
    { name: "scrolled into the middle", args: [1000, 50, 10_000, 500, 5], range: { start: 195, end: 215 } },
    { name: "part of a row in view counts", args: [1000, 50, 10_025, 500, 5], range: { start: 195, end: 215 } },
    { name: "bottom clamps to the count", args: [1000, 50, 49_800, 500, 5], range: { start: 991, end: 1000 } },
    { name: "a short list is drawn whole", args: [3, 50, 0, 500, 5], range: { start: 0, end: 3 } },
    { name: "unknown viewport assumes a tall window", args: [100, 50, 0, 0, 0], range: { start: 0, end: 24 } },
    { name: "overscrolled above the top", args: [100, 50, -80, 500, 2], range: { start: 0, end: 12 } },
    { name: "empty list", args: [0, 50, 0, 500, 5], range: { start: 0, end: 0 } },
  ];
  for (const { name, args, range } of cases) {
    it(name, () => expect(windowRange(...args)).toEqual(range));
  }
});
