import { describe, expect, it } from "vitest";
import { placeMenu } from "./menuPlacement";

// A 76-pixel menu beside 54-pixel items of a list that shows from 120 to
// 520 pixels in a 620-pixel window.
const place = (top: number, preferDown: boolean) =>
  placeMenu({
    anchor: { top, bottom: top + 54, right: 240 },
    region: { top: 120, bottom: 520 },
    width: 126,
    height: 76,
    viewportWidth: 900,
    viewportHeight: 620,
    preferDown,
  });

describe("placeMenu", () => {
  const cases = [
    { name: "above, as preferred, where it fits", top: 300, preferDown: false, expected: 300 + 4 - 76 },
    { name: "below, as preferred, where it fits", top: 300, preferDown: true, expected: 354 - 4 },
    { name: "below when above would leave the list's visible part", top: 100, preferDown: false, expected: 154 - 4 },
    { name: "above when below would leave the list's visible part", top: 460, preferDown: true, expected: 460 + 4 - 76 },
  ];
  for (const { name, top, preferDown, expected } of cases) {
    it(name, () => expect(place(top, preferDown)).toEqual({ top: expected, left: 240 - 6 - 126 }));
  }

  it("stays inside a window too small for either side", () => {
    const box = placeMenu({
      anchor: { top: 10, bottom: 64, right: 20 },
      region: { top: 0, bottom: 80 },
      width: 126,
      height: 76,
      viewportWidth: 300,
      viewportHeight: 80,
      preferDown: false,
    });
    expect(box).toEqual({ top: 8, left: 8 });
  });
});
