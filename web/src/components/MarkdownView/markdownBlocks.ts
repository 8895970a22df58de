// Splits markdown into top-level blocks that render the same apart as
// together, so that a growing answer redraws only its last block: the blocks
// before it are settled and keep their text.
//
// A boundary is a blank line outside a code fence, followed by a line that
// starts at the margin (an indented line continues a list item or an indented
// code block) and that does not continue a list the block began. Reference
// definitions ([id]: url, footnotes [^id]: text) bind across the whole text,
// so text holding one stays a single block.

const kDefinition = /^ {0,3}\[[^\]\n]+\]:/m;
const kListItem = /^([-*+]|\d{1,9}[.)])(\s|$)/;
const kFence = /^ {0,3}(`{3,}|~{3,})(.*)$/;

interface Fence {
  marker: string;
  length: number;
}

function fenceOpening(line: string): Fence | null {
  const match = kFence.exec(line);
  if (!match) return null;
  const [, run, rest] = match;
  // A backtick fence's info string may not hold a backtick.
  if (run[0] === "`" && rest.includes("`")) return null;
  return { marker: run[0], length: run.length };
}

function closesFence(line: string, fence: Fence): boolean {
  const match = kFence.exec(line);
  return match !== null && match[1][0] === fence.marker && match[1].length >= fence.length && match[2].trim() === "";
}

export function splitMarkdownBlocks(text: string): string[] {
  if (kDefinition.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let start = 0;
  let fence: Fence | null = null;
  let blockIsList = false;
  let afterBlank = false;

  lines.forEach((line, index) => {
    if (fence) {
      if (closesFence(line, fence)) fence = null;
      return;
    }
    if (line.trim() === "") {
      afterBlank = true;
      return;
    }
    const isListItem = kListItem.test(line);
    const startsAtMargin = !/^\s/.test(line);
    if (afterBlank && index > start && startsAtMargin && !(isListItem && blockIsList)) {
      blocks.push(lines.slice(start, index).join("\n").trimEnd());
      start = index;
    }
    if (index === start) blockIsList = isListItem;
    afterBlank = false;
    fence = fenceOpening(line);
  });
  blocks.push(lines.slice(start).join("\n").trimEnd());
  return blocks;
}
