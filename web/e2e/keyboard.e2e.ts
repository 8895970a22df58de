// The interface by keyboard alone, against the real runtime, the fake engine
// and the model mirror: from start, without the mouse, a chat is created,
// asked, stopped, regenerated, renamed and deleted, a model downloaded and
// another cancelled, and a setting changed. Every control Tab reaches on
// each page shows a focus ring.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { isIdle, lastAnswer, pieces, routeChatId, slowAnswer, stopButton } from "./support/chatApp";
import { controlsWithoutRing, focused, focusedName, tabTo } from "./support/keyboard";
import { startMirroredChatApp } from "./support/mirroredChatApp";
import type { MirroredChatApp } from "./support/mirroredChatApp";

let app: MirroredChatApp;
let page: Page;

beforeAll(async () => {
  app = await startMirroredChatApp();
  page = await app.open("/");
});

afterAll(() => app?.close());

async function storedChats(): Promise<{ id: string; title: string }[]> {
  return ((await (await app.runtime.request("/v1/chats")).json()) as { chats: { id: string; title: string }[] }).chats;
}

async function runtimeModel(id: string): Promise<{ installed: boolean }> {
  const { models } = (await (await app.runtime.request("/v1/models")).json()) as { models: { id: string; installed: boolean }[] };
  return models.find((model) => model.id === id)!;
}

const contextLength = async () =>
  ((await (await app.runtime.request("/v1/settings")).json()) as { context_length: number }).context_length;

describe("keyboard only", () => {
  it("asks in a new chat, stops the answer with Esc and regenerates it", async () => {
    await page.keyboard.press("Control+n");
    // The new chat's page takes the focus once it is drawn.
    await expect.poll(async () => (await focused(page))?.tag).toBe("textarea");
    app.engine.answer(slowAnswer("一个会被停下的很长的回答。".repeat(30), 40));
    await page.keyboard.type("第一个问题");
    await page.keyboard.press("Enter");
    await stopButton(page).waitFor();
    await expect.poll(async () => (await lastAnswer(page)).length).toBeGreaterThan(0);
    expect(await stopButton(page).getAttribute("title")).toBe("停止生成（Esc）");
    await page.keyboard.press("Escape");
    await expect.poll(() => isIdle(page)).toBe(1);
    const stopped = await lastAnswer(page);
    expect(stopped.length).toBeLessThan("一个会被停下的很长的回答。".repeat(30).length);

    app.engine.answer({ content: pieces("重新生成的回答") });
    await tabTo(page, "重新生成", { backward: true });
    await page.keyboard.press("Enter");
    await expect.poll(() => lastAnswer(page), { timeout: 20_000 }).toBe("重新生成的回答");
    await expect.poll(() => isIdle(page)).toBe(1);
    expect((await focused(page))?.tag, "the focus waits in the question field").toBe("textarea");
  });

  it("renames the chat through its menu and dialog, and the focus comes back", async () => {
    const more = "第一个问题的会话操作";
    await tabTo(page, more, { backward: true });
    await page.keyboard.press("Enter");
    expect(await focusedName(page)).toBe("重命名");
    await page.keyboard.press("Enter");
    expect((await focused(page))?.tag).toBe("input");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("键盘改的名字");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await storedChats())[0]?.title).toBe("键盘改的名字");
    await expect.poll(() => focusedName(page)).toBe("键盘改的名字的会话操作");
  });

  it("opens the delete dialog, closes it with Escape, then deletes the chat", async () => {
    const more = "键盘改的名字的会话操作";
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowDown");
    expect(await focusedName(page)).toBe("删除");
    await page.keyboard.press("Enter");
    expect(await focusedName(page), "the dialog starts on 取消").toBe("取消");
    // Tab stays inside the dialog: 取消, 删除, 关闭, then 取消 again.
    const cycle: (string | undefined)[] = [];
    for (let press = 0; press < 3; press++) {
      await page.keyboard.press("Tab");
      cycle.push(await focusedName(page));
    }
    expect(cycle).toEqual(["删除", "关闭", "取消"]);
    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await focusedName(page)).toBe(more);

    await page.keyboard.press("Enter");
    await page.keyboard.press("End");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    expect(await focusedName(page)).toBe("删除");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await storedChats()).length).toBe(0);
    await expect.poll(() => routeChatId(page)).toBe("");
    expect(await focusedName(page), "the deleted chat's button is gone: focus on 新建会话").toBe("新建会话");
  });

  it("downloads one model from the mirror and cancels another on the models page", async () => {
    await tabTo(page, "模型");
    await page.keyboard.press("Enter");
    await page.getByRole("article", { name: "Qwen3 1.7B" }).waitFor();
    await tabTo(page, "下载 2.0 MB");
    await page.keyboard.press("Enter");
    await expect.poll(() => runtimeModel("qwen3-1.7b-q4").then((model) => model.installed), { timeout: 20_000 }).toBe(true);
    // The card's action changed under the focus, which stays on the card.
    await expect.poll(() => focusedName(page)).toBe("删除模型");

    await app.mirror.setRate(64 * 1024);
    await tabTo(page, /^下载 9/);
    await page.keyboard.press("Enter");
    await page.getByRole("article", { name: "Qwen3.5 9B" }).getByRole("progressbar").waitFor();
    await expect.poll(() => focusedName(page)).toBe("取消");
    await page.keyboard.press("Enter");
    await expect.poll(() => focusedName(page)).toMatch(/^(继续)?下载 \d/);
    expect((await runtimeModel("qwen3.5-9b-q4")).installed).toBe(false);
    await app.mirror.setRate(0);
  });

  it("changes the context size on the settings page", async () => {
    await tabTo(page, "设置", { backward: true });
    await page.keyboard.press("Enter");
    await page.getByText("运行正常").waitFor();
    await tabTo(page, "上下文大小");
    expect(await contextLength()).toBe(32768);
    await page.keyboard.press("ArrowDown");
    await expect.poll(contextLength).toBe(65536);
    // The page shows the new size once the runtime's answer arrives, which may come after it is stored.
    await expect.poll(() => page.getByRole("combobox", { name: "上下文大小" }).inputValue()).toBe("65536");
  });
});

describe("focus rings", () => {
  it("on every control Tab reaches, on every page", async () => {
    await page.goto(page.url().replace(/#.*/, "#/"));
    app.engine.answer({ reasoning: pieces("想一想"), content: pieces("答案：\n\n```js\nconsole.log(1)\n```\n\n[链接](https://example.com)") });
    await page.locator(".composer-input").fill("问题");
    await page.keyboard.press("Enter");
    await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
    await page.locator(".composer input[type=file]").setInputFiles([{ name: "notes.md", mimeType: "text/markdown", buffer: Buffer.from("笔记") }]);
    for (const route of ["/c/" + (await routeChatId(page)), "/models", "/settings"]) {
      await page.goto(page.url().replace(/#.*/, `#${route}`));
      await page.locator(".main-panel button, .main-panel select").first().waitFor();
      expect(await controlsWithoutRing(page), route).toEqual([]);
    }
  });
});
