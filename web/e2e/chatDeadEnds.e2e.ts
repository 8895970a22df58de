// Every dead end has a way out, against the real runtime and the fake engine:
// an answer that failed, came back empty or gave only its thinking says why
// and offers "重新生成", also after the page is opened again; deleting the
// chat whose answer is streaming leaves the welcome page without an error.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { clippedInWindowSizes } from "./support/clipping";
import { answers, ask, isIdle, lastAnswer, pieces, routeChatId, slowAnswer, startChatApp, stopButton } from "./support/chatApp";
import type { ChatApp } from "./support/chatApp";
import type { Completion } from "./support/fakeEngine";

let app: ChatApp;
let page: Page;

beforeAll(async () => {
  app = await startChatApp();
});

afterAll(() => app?.close());

beforeEach(async () => {
  await page?.close();
  app.engine.answer({ content: ["你好"] });
  page = await app.open("/");
});

const lastAssistant = () => page.locator("article.message.assistant").last();
const regenerateButton = () => lastAssistant().getByRole("button", { name: "重新生成" });

async function storedMessages(chatId: string): Promise<{ role: string; content: string; thinking?: string }[]> {
  return ((await (await app.runtime.request(`/v1/chats/${chatId}`)).json()) as { messages: [] }).messages;
}

describe("an answer without text", () => {
  const cases: { name: string; answer: Completion; why: RegExp; thinking: boolean }[] = [
    { name: "the engine failed", answer: { status: 500, body: "model crashed" }, why: /^未生成回答：推理引擎返回错误：.*model crashed/, thinking: false },
    { name: "the engine answered nothing", answer: { content: [] }, why: /未生成回答/, thinking: false },
    { name: "the model only thought", answer: { reasoning: pieces("只想不答。") }, why: /只有思考过程/, thinking: true },
  ];
  for (const { name, answer, why, thinking } of cases) {
    it(`says why and offers 重新生成 when ${name}, also once the chat is opened again`, async () => {
      app.engine.answer({ content: pieces("第一次的回答") });
      await ask(page, "问一个问题");
      await expect.poll(() => lastAnswer(page)).toBe("第一次的回答");
      await expect.poll(() => isIdle(page)).toBe(1);

      // The regenerated answer ends without text: the old one is gone.
      app.engine.answer(answer);
      await lastAssistant().hover();
      await regenerateButton().click();
      await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
      await expect.poll(() => lastAssistant().locator(".answer-problem").textContent()).toMatch(why);
      expect(await lastAssistant().locator(".reasoning-block").count()).toBe(thinking ? 1 : 0);
      expect(await answers(page)).toEqual([]);
      expect(await clippedInWindowSizes(page, `chat-empty-answer-${thinking ? "thinking" : name.split(" ").at(-1)}`)).toEqual([]);

      const id = await routeChatId(page);
      await page.reload();
      await expect.poll(() => lastAssistant().locator(".answer-problem").textContent()).toMatch(why);

      app.engine.answer(slowAnswer("这次成功了", 20));
      await lastAssistant().hover();
      await regenerateButton().click();
      await expect.poll(() => lastAnswer(page), { timeout: 20_000 }).toBe("这次成功了");
      await expect.poll(() => isIdle(page)).toBe(1);
      expect(await page.locator(".answer-problem").count()).toBe(0);
      expect(await page.locator(".inline-error").count()).toBe(0);
      expect((await storedMessages(id)).map((message) => message.content)).toEqual(["问一个问题", "这次成功了"]);
    });
  }

  it("shows no copy or regenerate under an answer that is still streaming, nor 正在思考 once its text streams", async () => {
    app.engine.answer({ reasoning: pieces("先想一想。"), content: pieces("正在流出的回答，".repeat(30)), delay_ms: 40 });
    await ask(page, "慢慢回答");
    await expect.poll(async () => (await lastAnswer(page)).length, { timeout: 20_000 }).toBeGreaterThan(8);
    await lastAssistant().hover();
    expect(await lastAssistant().getByRole("button", { name: "复制" }).count()).toBe(0);
    expect(await regenerateButton().count()).toBe(0);
    expect(await lastAssistant().locator(".thinking-dots").count()).toBe(0);
    expect(await lastAssistant().locator(".thinking-label").textContent()).toBe("思考过程");
    await stopButton(page).click();
    await expect.poll(() => isIdle(page)).toBe(1);
    await lastAssistant().hover();
    expect(await lastAssistant().getByRole("button", { name: "复制" }).count()).toBe(1);
    expect(await regenerateButton().count()).toBe(1);
  });
});

describe("deleting the chat whose answer streams", () => {
  it("goes back to the welcome page and shows no error, ever", async () => {
    app.engine.answer(slowAnswer("一个很长的回答，".repeat(60), 40));
    await ask(page, "会被删除的会话");
    await expect.poll(async () => (await lastAnswer(page)).length, { timeout: 20_000 }).toBeGreaterThan(4);
    const id = await routeChatId(page);
    // Whatever error the page shows from now on, even for a moment, is noted.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __errors: string[] }).__errors = seen;
      new MutationObserver(() => {
        for (const banner of document.querySelectorAll(".inline-error, [role=alert]")) seen.push(banner.textContent ?? "");
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const streamEnded = new Promise<void>((ended) => {
      const done = (request: { url(): string }) => {
        if (request.url().endsWith(`/v1/chats/${id}/messages`)) ended();
      };
      page.on("requestfinished", done);
      page.on("requestfailed", done);
    });

    const item = page.locator(".conversation-item", { hasText: "会被删除的会话" });
    await item.hover();
    await item.getByRole("button", { name: /会话操作$/ }).click();
    await page.getByRole("menuitem", { name: "删除" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "删除" }).click();

    await page.getByRole("heading", { name: "有什么想问的？" }).waitFor();
    expect(await routeChatId(page)).toBe("");
    await streamEnded;
    // The runtime notices the deletion at its next save of the answer.
    await page.waitForTimeout(1000);
    expect(await page.evaluate(() => (window as unknown as { __errors: string[] }).__errors)).toEqual([]);
    expect(await page.locator(".conversation-item", { hasText: "会被删除的会话" }).count()).toBe(0);
    expect((await app.runtime.request(`/v1/chats/${id}`)).status).toBe(404);
    expect(await clippedInWindowSizes(page, "chat-deleted-while-streaming")).toEqual([]);
  });
});
