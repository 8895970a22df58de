// Two chats asking at once, against the real runtime and the fake engine: the
// question of the second chat, which brings an image, waits its turn in line
// and says so, while the first chat's answer goes on to its end, whole and
// without a reason; then the second chat is answered.

import { afterAll, beforeAll, expect, it } from "vitest";
import { ask, isIdle, lastAnswer, pieces, recordStatusTexts, routeChatId, slowAnswer, startChatApp } from "./support/chatApp";
import type { ChatApp } from "./support/chatApp";
import { clippedInWindowSizes } from "./support/clipping";
import { solidPng } from "./support/documents";

let app: ChatApp;

beforeAll(async () => {
  app = await startChatApp();
});

afterAll(() => app?.close());

interface StoredMessage {
  role: string;
  content: string;
  error?: string;
}

async function storedMessages(chatId: string): Promise<StoredMessage[]> {
  return ((await (await app.runtime.request(`/v1/chats/${chatId}`)).json()) as { messages: StoredMessage[] }).messages;
}

it("lets a question with an image wait for another chat's answer instead of cutting it off", async () => {
  const page = await app.open("/");
  await page.locator(".composer-model-button").click();
  await page.getByRole("option", { name: /Qwen3\.5 4B/ }).click();

  const firstAnswer = "第一个会话的回答，一直说到最后一个字。".repeat(12);
  app.engine.answer(slowAnswer(firstAnswer, 50));
  await ask(page, "第一个会话的问题");
  await expect.poll(async () => (await lastAnswer(page)).length).toBeGreaterThan(10);
  const firstChat = await routeChatId(page);

  // The engine's next completion, read when the second question reaches it.
  app.engine.answer({ content: pieces("第二个会话看到了图片。") });
  await page.getByRole("button", { name: "新建会话" }).click();
  await expect.poll(() => page.locator("article.message").count()).toBe(0);
  await page
    .locator(".composer input[type=file]")
    .setInputFiles([{ name: "photo.png", mimeType: "image/png", buffer: solidPng(64, 48, [64, 120, 98]) }]);
  const statuses = await recordStatusTexts(page);
  await ask(page, "图里是什么？");
  await expect.poll(statuses, { timeout: 15_000 }).toContain("排队中：等待其他会话的回答完成");
  expect(await clippedInWindowSizes(page, "chat-queued")).toEqual([]);

  await expect.poll(() => lastAnswer(page), { timeout: 30_000 }).toBe("第二个会话看到了图片。");
  await expect.poll(() => isIdle(page)).toBe(1);
  const secondChat = await routeChatId(page);

  // The first answer was never cut off: whole, with no reason stored.
  const first = await storedMessages(firstChat);
  expect(first.map(({ role, content, error }) => [role, content, error ?? ""])).toEqual([
    ["user", "第一个会话的问题", ""],
    ["assistant", firstAnswer, ""],
  ]);
  const second = await storedMessages(secondChat);
  expect(second.at(-1)?.error ?? "").toBe("");
  const requests = app.engine.requests();
  expect(requests).toHaveLength(2);
  expect(JSON.stringify(requests[1])).toContain("data:image/png;base64,");

  await page.goto(`${page.url().split("#")[0]}#/c/${firstChat}`);
  await expect.poll(() => lastAnswer(page)).toBe(firstAnswer);
  expect(await page.locator(".answer-problem").count()).toBe(0);
});
