// The interface at the smallest window (900×620) with text at twice its
// usual size, as a user who set a larger text size sees it: on every page,
// dialog and menu, no control is cut off, covered or pushed out of the
// window. Screenshots of each state are kept for looking at.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { saveScreenshot } from "./support/browser";
import { ask, isIdle, pieces, slowAnswer, stopButton } from "./support/chatApp";
import { clippedControls } from "./support/clipping";
import { startMirroredChatApp } from "./support/mirroredChatApp";
import type { MirroredChatApp } from "./support/mirroredChatApp";
import { createTitledChat } from "./support/runtime";

let app: MirroredChatApp;
let page: Page;

beforeAll(async () => {
  app = await startMirroredChatApp();
  for (let index = 1; index <= 12; index++) await createTitledChat(app.runtime, `一个相当长的会话标题 ${index}`);
  page = await app.open("/");
  await page.setViewportSize({ width: 900, height: 620 });
  // The browser's own text size setting, doubled: what rem sizes follow.
  const session = await app.browser.context.newCDPSession(page);
  await session.send("Page.setFontSizes", { fontSizes: { standard: 32, fixed: 26 } });
});

afterAll(() => app?.close());

async function expectWhole(state: string, scope?: string) {
  await saveScreenshot(page, `zoom-200-${state}`);
  expect(await clippedControls(page, scope), state).toEqual([]);
}

describe("text at 200 % in a 900×620 window", () => {
  it("chat page: welcome, a chat, a streaming answer, an error", async () => {
    expect(await page.evaluate(() => getComputedStyle(document.body).fontSize)).toBe("28px");
    await expectWhole("welcome");
    app.engine.answer({ reasoning: pieces("先想一想。"), content: pieces("这是一个回答，\n\n```js\nconsole.log('你好')\n```", 8) });
    await ask(page, "一个问题");
    await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
    await page.locator(".composer input[type=file]").setInputFiles([{ name: "很长的文件名的笔记.md", mimeType: "text/markdown", buffer: Buffer.from("笔记") }]);
    await expectWhole("chat");
    app.engine.answer(slowAnswer("正在回答。".repeat(40), 60));
    await page.locator(".pending-remove").click();
    await ask(page, "第二个问题");
    await stopButton(page).waitFor();
    await expectWhole("streaming");
    await stopButton(page).click();
    app.engine.answer({ status: 500, body: "boom" });
    await ask(page, "会失败的问题");
    await page.locator(".answer-problem").waitFor();
    await expectWhole("error");
  });

  it("model picker, chat menu and dialogs", async () => {
    await page.locator(".composer-model-button").click();
    await expectWhole("picker", ".model-picker-menu");
    await page.keyboard.press("Escape");
    await page.locator(".conversation-item").first().hover();
    await page.locator(".conversation-more").first().click();
    await expectWhole("menu", ".conversation-menu");
    await page.getByRole("menuitem", { name: "重命名" }).click();
    await expectWhole("rename", "[role=dialog]");
    await page.keyboard.press("Escape");
    await page.locator(".conversation-more").first().click();
    await page.getByRole("menuitem", { name: "删除" }).click();
    await expectWhole("delete", "[role=dialog]");
    await page.keyboard.press("Escape");
  });

  it("models page with a download, and settings", async () => {
    await app.mirror.setRate(64 * 1024);
    await page.goto(page.url().replace(/#.*/, "#/models"));
    const pro = page.getByRole("article", { name: "Qwen3.5 9B" });
    await pro.getByRole("button", { name: /^下载/ }).click();
    await pro.getByRole("progressbar").waitFor();
    await expectWhole("models");
    await pro.getByRole("button", { name: "取消" }).click();
    await page.goto(page.url().replace(/#.*/, "#/settings"));
    await page.getByText("运行正常").waitFor();
    await expectWhole("settings");
  });
});
