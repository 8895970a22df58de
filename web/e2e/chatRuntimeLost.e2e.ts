// The runtime going away in the middle of an answer: the page says so in
// Chinese with a way to try again, keeps the partial answer, is ready for the
// next question instead of waiting forever, and reads the chat again once the
// runtime is back, with the cut-off answer saying why it is incomplete.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { isIdle, lastAnswer, routeChatId, slowAnswer, startChatApp, stopButton } from "./support/chatApp";
import type { ChatApp } from "./support/chatApp";

let app: ChatApp;

beforeAll(async () => {
  app = await startChatApp();
});

afterAll(async () => {
  await app?.close();
});

describe("a runtime that goes away mid-answer", () => {
  it("shows the connection failure, keeps the partial answer, and recovers with the runtime", async () => {
    const page = await app.open("/");
    app.engine.answer(slowAnswer("这个回答会被打断。".repeat(20), 60));
    await page.locator(".composer-input").fill("说到一半");
    await page.keyboard.press("Enter");
    // Past the first sentence, which is what is checked after the kill.
    await expect.poll(async () => (await lastAnswer(page)).length).toBeGreaterThan("这个回答会被打断。".length);
    const id = await routeChatId(page);

    await app.runtime.kill();
    // Said once, in the notice that offers to try again.
    const notice = page.locator(".composer-zone .connection-notice");
    await expect.poll(() => notice.locator("p").textContent(), { timeout: 15_000 }).toBe("无法连接本地服务，请退出Velmo后重新打开");
    expect(await notice.getByRole("button", { name: "重试" }).count()).toBe(1);
    expect(await page.locator(".inline-error").count()).toBe(0);
    await expect.poll(() => isIdle(page)).toBe(1);
    expect(await stopButton(page).count()).toBe(0);
    expect((await lastAnswer(page)).startsWith("这个回答会被打断。")).toBe(true);

    await app.runtime.restart();
    await expect.poll(() => notice.count(), { timeout: 20_000 }).toBe(0);
    // The chat as the runtime kept it: the question, and the answer it had saved.
    await expect.poll(() => page.locator(".user-text").allTextContents()).toEqual(["说到一半"]);
    expect(await routeChatId(page)).toBe(id);
    // The cut-off answer says so, with the way to ask for it again.
    await expect
      .poll(() => page.locator("article.message.assistant .answer-problem").textContent())
      .toBe("回答已中断：Velmo 的本地服务在回答完成前意外结束");
    expect(await page.getByRole("button", { name: "重新生成" }).count()).toBe(1);
  });
});
