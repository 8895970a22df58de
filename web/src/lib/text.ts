// Small rules over text. Text limits count characters (Unicode code
// points), as the runtime does, not the UTF-16 units that an input's
// maxLength counts: an emoji is one character here and two units there.

export function clampCharacters(text: string, limit: number): string {
  const characters = Array.from(text);
  return characters.length <= limit ? text : characters.slice(0, limit).join("");
}

/** The value when it is a string with something in it: the runtime's error texts, which may be absent or empty. */
export function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}
