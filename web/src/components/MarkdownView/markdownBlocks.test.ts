import { describe, expect, it } from "vitest";
import { splitMarkdownBlocks } from "./markdownBlocks";

describe("splitMarkdownBlocks", () => {
  const cases: { name: string; text: string; blocks: string[] }[] = [
    { name: "one paragraph", text: "你好", blocks: ["你好"] },
    { name: "paragraphs at blank lines", text: "一\n\n二\n\n\n三", blocks: ["一", "二", "三"] },
    {
      name: "a fence with blank lines stays whole",
      text: "看：\n\n```py\nx = 1\n\n\ny = 2\n```\n\n完",
      blocks: ["看：", "```py\nx = 1\n\n\ny = 2\n```", "完"],
    },
    {
      name: "an unclosed fence takes the rest",
      text: "开始\n\n~~~~\na\n\n~~~\nb",
      blocks: ["开始", "~~~~\na\n\n~~~\nb"],
    },
    {
      name: "a shorter or different fence does not close",
      text: "````\n```\n\nx\n````\n\n后",
      blocks: ["````\n```\n\nx\n````", "后"],
    },
    {
      name: "a loose list stays one list",
      text: "- 一\n\n- 二\n\n1. 三\n\n  续\n\n后文",
      blocks: ["- 一\n\n- 二\n\n1. 三\n\n  续", "后文"],
    },
    { name: "a list after a paragraph starts a block", text: "要点：\n\n- 甲\n- 乙", blocks: ["要点：", "- 甲\n- 乙"] },
    { name: "indented code continues", text: "段落\n\n    code\n\n    more", blocks: ["段落\n\n    code\n\n    more"] },
    {
      name: "a table is one block",
      text: "| a | b |\n|---|---|\n| 1 | 2 |\n\n尾",
      blocks: ["| a | b |\n|---|---|\n| 1 | 2 |", "尾"],
    },
    { name: "footnotes keep the text whole", text: "正文[^1]\n\n下一段\n\n[^1]: 注", blocks: ["正文[^1]\n\n下一段\n\n[^1]: 注"] },
    { name: "link references keep the text whole", text: "[站点][s]\n\n其他\n\n[s]: https://example.com", blocks: ["[站点][s]\n\n其他\n\n[s]: https://example.com"] },
  ];
  for (const { name, text, blocks } of cases) {
    it(name, () => expect(splitMarkdownBlocks(text)).toEqual(blocks));
  }

  it("keeps settled blocks unchanged while the text grows", () => {
    const answer = "# 标题\n\n第一段。\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n最后一段";
    let previous: string[] = [];
    for (let length = 1; length <= answer.length; length += 1) {
      const blocks = splitMarkdownBlocks(answer.slice(0, length));
      // Every block but the last of the shorter text is already final.
      previous.slice(0, -1).forEach((block, index) => expect(blocks[index]).toBe(block));
      previous = blocks;
    }
    expect(previous).toHaveLength(5);
  });
});
