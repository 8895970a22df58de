// The conversation page against the real runtime and the fake engine: asking
// on "/", thinking, stopping, regenerating, leaving during an answer, fast
// switching between chats, and the failures a user can meet.

import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { saveScreenshot } from "./support/browser";
import {
  answers,
  ask,
  isIdle,
  kInstalledModelFiles,
  lastAnswer,
  pieces,
  routeChatId,
  slowAnswer,
  startChatApp,
  stopButton,
} from "./support/chatApp";
import type { ChatApp } from "./support/chatApp";

let app: ChatApp;
let page: Page;

beforeAll(async () => {
  app = await startChatApp();
});

afterAll(async () => {
  await app?.close();
});

beforeEach(async () => {
  await page?.close();
  app.engine.answer({ content: ["你好"] });
  page = await app.open("/");
});

interface StoredChat {
  title: string;
  messages: { role: string; content: string; thinking?: string }[];
}

async function storedChat(id: string): Promise<StoredChat> {
  return (await (await app.runtime.request(`/v1/chats/${id}`)).json()) as StoredChat;
}

const kLongAnswer = "本地模型正在逐字回答这个问题，".repeat(12);

describe("asking", () => {
  it("creates the chat from the first question and keeps streaming under its new route", async () => {
    app.engine.answer(slowAnswer(kLongAnswer, 40));
    const historyBefore = await page.evaluate(() => history.length);
    await ask(page, "第一个问题");

    await expect.poll(() => routeChatId(page)).toMatch(/^[0-9a-f]{24}$/);
    await stopButton(page).waitFor();
    const early = (await lastAnswer(page)).length;
    await expect.poll(async () => (await lastAnswer(page)).length).toBeGreaterThan(early);
    expect(await page.evaluate(() => history.length)).toBe(historyBefore);
    expect(await page.locator("article.message.user").allInnerTexts()).toEqual(["你\n第一个问题"]);

    await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
    expect(await lastAnswer(page)).toBe(kLongAnswer);
    const stored = await storedChat(await routeChatId(page));
    expect(stored.messages.map((message) => [message.role, message.content])).toEqual([
      ["user", "第一个问题"],
      ["assistant", kLongAnswer],
    ]);
    expect(await page.locator(".conversation-item.active .conversation-title").textContent()).toBe("第一个问题");
  });

  it("shows 正在思考 while the reasoning arrives, then 思考过程", async () => {
    app.engine.answer({ reasoning: pieces("先想一想用户要什么。".repeat(4)), content: pieces("这是答案。"), delay_ms: 60 });
    await ask(page, "想一想");
    await page.locator(".thinking-active").getByText("正在思考").waitFor();
    // Thinking text without answer text: no waiting indicator.
    expect(await page.locator(".waiting-indicator").count()).toBe(0);
    await page.locator(".reasoning-block summary").click();
    await expect.poll(() => page.locator(".reasoning-block summary").textContent()).toContain("收起");

    await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
    expect(await page.locator(".reasoning-block summary .thinking-label").textContent()).toBe("思考过程");
    expect(await page.locator(".thinking-active").count()).toBe(0);
    expect(await page.locator(".reasoning-content").textContent()).toBe("先想一想用户要什么。".repeat(4));
    expect(await lastAnswer(page)).toBe("这是答案。");
  });

  it("sends with Enter, keeps Shift+Enter as a new line", async () => {
    app.engine.answer({ content: ["收到"] });
    const field = page.locator(".composer-input");
    await field.click();
    await page.keyboard.type("第一行");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("第二行");
    expect(await field.inputValue()).toBe("第一行\n第二行");
    await page.keyboard.press("Enter");
    await expect.poll(() => lastAnswer(page)).toBe("收到");
    expect(await field.inputValue()).toBe("");
    expect(await page.locator(".user-text").textContent()).toBe("第一行\n第二行");
  });
});

const kRichAnswer = [
  "好的，下面是一个**完整的示例**。",
  "",
  "## 安装",
  "",
  "先安装依赖[^1]：",
  "",
  "```bash",
  "npm install react-markdown remark-gfm",
  "```",
  "",
  "| 方案 | 速度 | 内存 |",
  "|---|---|---|",
  "| 本地推理 | 快 | 8 GB |",
  "| 云端 | ~~依赖网络~~ | — |",
  "",
  "- [x] 已完成",
  "- [ ] 待办",
  "",
  "详见 https://example.com/docs ，<b>这段 HTML</b> 只是文字，[危险链接](javascript:alert(1)) 不会执行。",
  "",
  "[^1]: 需要 Node.js 20 或更高版本。",
].join("\n");

describe("answers", () => {
  it("render as markdown with code, tables, task lists, footnotes and safe links", async () => {
    app.engine.answer({ reasoning: pieces("用户想要一个完整的示例，包括代码和表格。", 4), content: pieces(kRichAnswer, 6), delay_ms: 5 });
    await ask(page, "给我一个完整的示例");
    await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
    const answer = page.locator("article.message.assistant .markdown");
    await answer.getByRole("heading", { name: "安装" }).waitFor();
    expect(await answer.locator("#m1-footnote-label").textContent()).toBe("脚注");
    expect(await answer.locator(".code-block pre").textContent()).toBe("npm install react-markdown remark-gfm\n");
    expect(await answer.locator("table tr").count()).toBe(3);
    expect(await answer.locator("del").textContent()).toBe("依赖网络");
    expect(await answer.locator("input[type=checkbox]").evaluateAll((boxes) => boxes.map((box) => (box as HTMLInputElement).checked))).toEqual([true, false]);
    expect(await answer.locator("a[href='https://example.com/docs']").count()).toBe(1);
    expect(await answer.locator("b").count()).toBe(0);
    expect(await answer.textContent()).toContain("<b>这段 HTML</b>");
    expect(await answer.getByRole("link", { name: "危险链接" }).getAttribute("href")).toBe("");
    expect(await answer.locator(".footnotes li").textContent()).toContain("需要 Node.js 20 或更高版本。");
    expect(await page.locator("article.message.assistant .reasoning-block").count()).toBe(1);
    await page.locator(".reasoning-block summary").click();
    await saveScreenshot(page, "chat-rich-answer");

    await page.locator(".code-block").hover();
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.getByRole("button", { name: "复制代码" }).click();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("npm install react-markdown remark-gfm\n");
  });
});

describe("links in answers", () => {
  it("open outside the interface, and footnotes keep the chat on screen", async () => {
    await page.context().route("https://example.com/**", (route) => route.fulfill({ contentType: "text/plain", body: "外部页面" }));
    app.engine.answer({ content: ["见 [官网](https://example.com/a)。注释[^1]\n\n", "[^1]: 脚注内容"] });
    await ask(page, "给个链接");
    await expect.poll(() => lastAnswer(page)).toContain("脚注内容");
    await expect.poll(() => isIdle(page)).toBe(1);
    const id = await routeChatId(page);

    const opened = page.waitForEvent("popup");
    await page.getByRole("link", { name: "官网" }).click();
    const tab = await opened;
    await expect.poll(() => tab.url()).toBe("https://example.com/a");
    await tab.close();
    expect(await routeChatId(page)).toBe(id);

    await page.locator("sup a").click();
    await expect.poll(() => page.locator(".footnotes").evaluate((notes) => notes.getBoundingClientRect().top < innerHeight)).toBe(true);
    expect(await routeChatId(page)).toBe(id);
  });
});

describe("stopping and regenerating", () => {
  it("stops an answer, keeping the partial text without an error", async () => {
    app.engine.answer(slowAnswer(kLongAnswer, 60));
    await ask(page, "请慢慢回答");
    await expect.poll(async () => (await lastAnswer(page)).length).toBeGreaterThan(6);
    await stopButton(page).click();
    await expect.poll(() => isIdle(page)).toBe(1);

    const shown = await lastAnswer(page);
    expect(kLongAnswer.startsWith(shown)).toBe(true);
    expect(shown.length).toBeLessThan(kLongAnswer.length);
    expect(await page.locator(".inline-error").count()).toBe(0);
    const id = await routeChatId(page);
    await expect.poll(async () => (await storedChat(id)).messages.at(-1)?.content.length ?? 0).toBeGreaterThan(0);
    expect(kLongAnswer.startsWith((await storedChat(id)).messages.at(-1)!.content)).toBe(true);
  });

  it("regenerates the last answer in place", async () => {
    app.engine.answer({ content: pieces("第一个回答") });
    await ask(page, "问一次");
    await expect.poll(() => lastAnswer(page)).toBe("第一个回答");
    await expect.poll(() => isIdle(page)).toBe(1);

    app.engine.answer(slowAnswer("重新生成的回答", 30));
    await page.locator("article.message.assistant").hover();
    await page.getByRole("button", { name: "重新生成" }).click();
    await expect.poll(() => answers(page)).toEqual(["重新生成的回答"]);
    await expect.poll(() => isIdle(page)).toBe(1);
    const stored = await storedChat(await routeChatId(page));
    expect(stored.messages.map((message) => message.content)).toEqual(["问一次", "重新生成的回答"]);
  });

  it("keeps an answer growing and stoppable after a visit to the models page", async () => {
    app.engine.answer(slowAnswer(kLongAnswer, 70));
    await ask(page, "离开再回来");
    await expect.poll(async () => (await lastAnswer(page)).length).toBeGreaterThan(4);
    const id = await routeChatId(page);

    await page.getByRole("link", { name: "模型" }).click();
    await page.getByRole("heading", { name: "离线模型" }).waitFor();
    await page.locator(".conversation-item", { hasText: "离开再回来" }).locator(".conversation-main").click();
    expect(await routeChatId(page)).toBe(id);

    await stopButton(page).waitFor();
    const back = (await lastAnswer(page)).length;
    await expect.poll(async () => (await lastAnswer(page)).length).toBeGreaterThan(back);
    await stopButton(page).click();
    await expect.poll(() => isIdle(page)).toBe(1);
    expect((await lastAnswer(page)).length).toBeLessThan(kLongAnswer.length);
    expect(await page.locator(".inline-error").count()).toBe(0);
  });
});

describe("following the answer", () => {
  it("stops following when the user scrolls up and follows again from 回到最新消息", async () => {
    app.engine.answer(slowAnswer("一段很长的回答。\n\n".repeat(60), 25));
    await ask(page, "写长一点");
    const list = page.locator(".messages");
    const distanceFromEnd = () => list.evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight);
    await expect.poll(() => list.evaluate((element) => element.scrollHeight > element.clientHeight * 1.5), { timeout: 20_000 }).toBe(true);
    expect(await distanceFromEnd()).toBeLessThan(72);

    await list.hover();
    await page.mouse.wheel(0, -400);
    const backToLatest = page.getByRole("button", { name: "回到最新消息" });
    await backToLatest.waitFor();
    const away = await distanceFromEnd();
    await expect.poll(distanceFromEnd).toBeGreaterThan(away + 100);

    await backToLatest.click();
    await expect.poll(() => backToLatest.count()).toBe(0);
    await expect.poll(distanceFromEnd).toBeLessThan(72);
    await stopButton(page).click();
  });
});

describe("switching chats", () => {
  it("never shows one chat's messages under another's route", async () => {
    const ids: string[] = [];
    for (const question of ["甲的问题", "乙的问题"]) {
      await page.getByRole("button", { name: "新建会话" }).click();
      app.engine.answer({ content: [`${question}的回答`] });
      // A question asked before the new chat's page is drawn goes to the chat still on screen.
      await expect.poll(() => page.locator("article.message").count()).toBe(0);
      await ask(page, question);
      await expect.poll(() => lastAnswer(page)).toBe(`${question}的回答`);
      await expect.poll(() => isIdle(page)).toBe(1);
      ids.push(await routeChatId(page));
    }
    // Chat A's answers arrive late, after B's.
    await page.route(`**/v1/chats/${ids[0]}`, async (route) => {
      await new Promise((done) => setTimeout(done, 400));
      await route.continue();
    });
    const item = (title: string) => page.locator(".conversation-item", { hasText: title }).locator(".conversation-main");
    for (let round = 0; round < 3; round += 1) {
      await item("甲的问题").click();
      await item("乙的问题").click();
    }
    await page.waitForTimeout(900);
    expect(await routeChatId(page)).toBe(ids[1]);
    expect(await page.locator(".user-text").allTextContents()).toEqual(["乙的问题"]);
    expect(await answers(page)).toEqual(["乙的问题的回答"]);
  });
});

describe("failures", () => {
  it("shows the engine's error under the answer and ends it", async () => {
    app.engine.answer({ status: 500, body: "boom" });
    await ask(page, "会出错的问题");
    // The runtime stores the reason with the answer, which shows it.
    await page.locator(".answer-problem").waitFor();
    await expect.poll(() => isIdle(page)).toBe(1);
    expect(await page.locator(".answer-problem").textContent()).toContain("推理引擎");
    expect(await page.locator(".waiting-indicator").count()).toBe(0);
    await saveScreenshot(page, "chat-engine-error");
  });

  it("shows the runtime's refusal when the chosen model has gone", async () => {
    const file = join(app.runtime.home, "models", kInstalledModelFiles[1]);
    rmSync(file);
    try {
      await ask(page, "模型被删了");
      await expect.poll(() => page.locator(".inline-error").textContent()).toBe("模型尚未安装");
      await expect.poll(() => isIdle(page)).toBe(1);
      expect(await page.locator(".user-text").allTextContents()).toEqual(["模型被删了"]);
    } finally {
      writeFileSync(file, "gguf", { mode: 0o600 });
    }
  });

  it("is not stuck when the answer stream ends without done or error", async () => {
    await page.route("**/v1/chats/*/messages", (route) =>
      route.fulfill({ status: 200, contentType: "application/x-ndjson", body: '{"type":"loading"}\n{"type":"generating"}\n' }),
    );
    const streamed = page.waitForResponse("**/v1/chats/*/messages");
    await ask(page, "半截的流");
    await streamed;
    await expect.poll(() => isIdle(page)).toBe(1);
    expect(await page.locator(".waiting-indicator").count()).toBe(0);
    expect(await stopButton(page).count()).toBe(0);
  });
});
