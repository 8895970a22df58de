// Chats with a history, stored through the runtime's own interface before the
// page opens them: each question is asked and its whole answer read, with the
// fake engine answering what the test scripts.

import type { ChatApp } from "./chatApp";
import type { Completion } from "./fakeEngine";

export const kTextModelId = "deepseek-r1-8b-q4";

/** Asks one question through the runtime and reads its answer stream to the end. */
export async function askThroughRuntime(app: ChatApp, chatId: string, question: string, modelId = kTextModelId): Promise<void> {
  const response = await app.runtime.request(`/v1/chats/${chatId}/messages`, {
    method: "POST",
    body: JSON.stringify({ content: question, model: modelId, attachments: [] }),
  });
  const events = await response.text();
  if (!response.ok || !events.includes('"type":"done"')) throw new Error(`question "${question}" was not answered: ${events}`);
}

/** A chat of `count` questions, each answered with `answer(index)`; returns its id. */
export async function seedChat(app: ChatApp, count: number, answer: (index: number) => Completion): Promise<string> {
  const created = await app.runtime.request("/v1/chats", { method: "POST", body: JSON.stringify({ model: kTextModelId }) });
  const { id } = (await created.json()) as { id: string };
  for (let index = 0; index < count; index++) {
    app.engine.answer(answer(index));
    await askThroughRuntime(app, id, `第 ${index + 1} 个问题`);
  }
  return id;
}

/** An answer with what takes the markdown renderer some layout: a heading, a code block, a table, a list. */
export function richAnswer(index: number, tail = ""): string {
  const code = Array.from({ length: 8 }, (_, line) => `const value${line} = compute(${line}, "第 ${index + 1} 段");`);
  return [
    `## 第 ${index + 1} 个回答`,
    "",
    "这是一段较长的说明文字，用来占据几行位置，让会话足够长，需要滚动才能看到全部内容。".repeat(3),
    "",
    "```ts",
    ...code,
    "```",
    "",
    "| 项目 | 说明 | 数值 |",
    "|---|---|---|",
    ...Array.from({ length: 5 }, (_, row) => `| 第 ${row + 1} 行 | 表格里的内容 | ${row * 7} |`),
    "",
    "- 第一点",
    "- 第二点",
    "- 第三点",
    tail,
  ].join("\n");
}
