// axe-core on every page and every dialog of the interface, in the states
// that matter, against the real runtime, the fake engine and the model
// mirror: no violation of serious or critical impact of the WCAG 2.1 A and AA
// rules (colour contrast aside, see support/axe).

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { seriousViolations } from "./support/axe";
import { saveScreenshot } from "./support/browser";
import { ask, isIdle, lastAnswer, pieces, slowAnswer, stopButton } from "./support/chatApp";
import { solidPng } from "./support/documents";
import { startMirroredChatApp } from "./support/mirroredChatApp";
import type { MirroredChatApp } from "./support/mirroredChatApp";

// An answer with every kind of block the markdown view draws.
const kRichAnswer = [
  "## 本地模型的回答",
  "一段带有 **重点**、`行内代码` 和 [链接](https://example.com) 的文字[^1]。",
  "- 第一项\n- 第二项\n\n1. 步骤一\n2. 步骤二\n\n- [x] 已完成\n- [ ] 未完成",
  `\`\`\`python\nprint('你好')  # ${"一行很长的注释".repeat(30)}\n\`\`\``,
  "| 列一 | 列二 |\n| --- | --- |\n| 甲 | 乙 |",
  "> 引用的一句话",
  "[^1]: 一个脚注。",
].join("\n\n");

let app: MirroredChatApp;
let page: Page;

beforeAll(async () => {
  app = await startMirroredChatApp();
  page = await app.open("/");
});

afterAll(() => app?.close());

async function expectNoSeriousViolations(state: string) {
  expect(await seriousViolations(page), state).toEqual([]);
}

const announced = () => page.locator(".chat-page [aria-live=polite]").textContent();

async function answerQuestion(question: string) {
  await ask(page, question);
  await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
}

describe("chat page", () => {
  it("welcome state", async () => {
    await expectNoSeriousViolations("welcome");
  });

  it("a long chat with thinking, markdown and attachments", async () => {
    // Thinking long enough to scroll in its own box.
    app.engine.answer({ reasoning: pieces("先想一想。\n".repeat(40), 20), content: pieces(kRichAnswer, 40) });
    for (let index = 1; index <= 6; index++) await answerQuestion(`第 ${index} 个问题`);
    await page.locator(".reasoning-block summary").last().click();
    await expectNoSeriousViolations("long chat");
  });

  it("a streaming answer, announced once it ends, then a failed answer with its reason", async () => {
    app.engine.answer(slowAnswer("正在回答的内容。".repeat(20), 60, { reasoning: pieces("思考中") }));
    await ask(page, "流式回答");
    await stopButton(page).waitFor();
    await expect.poll(() => lastAnswer(page)).toContain("正在回答");
    await expectNoSeriousViolations("streaming");
    expect(await announced(), "nothing of the answer while it streams").not.toContain("正在回答");
    await stopButton(page).click();
    // The stored chat replaces the page's copy after the stop, so the answer is
    // read again on every poll rather than once.
    await expect
      .poll(async () => {
        const answer = await lastAnswer(page);
        return answer !== "" && (await announced()) === answer;
      })
      .toBe(true);
    app.engine.answer({ status: 500, body: "boom" });
    await ask(page, "会失败的问题");
    // The runtime stores the reason with the answer, which shows it.
    await page.locator(".answer-problem").waitFor();
    await expectNoSeriousViolations("failed answer");
  });

  it("pending attachments and the image preview dialog", async () => {
    await page.locator(".composer-model-button").click();
    await page.getByRole("option", { name: /Qwen3\.5 4B/ }).click();
    await page.locator(".composer input[type=file]").setInputFiles([
      { name: "photo.png", mimeType: "image/png", buffer: solidPng(64, 48, [64, 120, 98]) },
      { name: "notes.md", mimeType: "text/markdown", buffer: Buffer.from("# 笔记\n内容") },
    ]);
    await page.locator(".pending-preview summary").click();
    await expectNoSeriousViolations("pending attachments");
    await page.locator(".pending-thumb").click();
    await page.getByRole("dialog").waitFor();
    await expectNoSeriousViolations("image preview");
    await page.keyboard.press("Escape");
  });

  it("the model picker with a download in it", async () => {
    await app.mirror.setRate(64 * 1024);
    await page.locator(".composer-model-button").click();
    await page.getByRole("group", { name: "Qwen3.5 9B" }).getByRole("button", { name: "下载" }).click();
    await page.locator(".model-picker-menu [role=progressbar]").waitFor();
    await expectNoSeriousViolations("model picker");
    await page.getByRole("button", { name: "取消下载" }).click();
    await page.keyboard.press("Escape");
  });
});

describe("reduced motion", () => {
  it("stops the pulsing dots, the spinners and the transitions", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    // The dots pulse only while the model thinks and no answer text has come.
    app.engine.answer(slowAnswer("慢慢回答。".repeat(20), 60, { reasoning: pieces("想一想，再想一想。".repeat(8)) }));
    await ask(page, "慢一点");
    await page.locator(".thinking-dots i").first().waitFor();
    const motion = await page.evaluate(() => {
      const spinner = document.createElement("span");
      spinner.className = "spin";
      document.body.append(spinner);
      const styles = {
        dots: getComputedStyle(document.querySelector(".thinking-dots i")!).animationName,
        spinner: getComputedStyle(spinner).animationName,
        button: getComputedStyle(document.querySelector(".button")!).transitionDuration,
      };
      spinner.remove();
      return styles;
    });
    expect(motion).toEqual({ dots: "none", spinner: "none", button: "0s" });
    await page.keyboard.press("Escape");
    await expect.poll(() => isIdle(page)).toBe(1);
    await page.emulateMedia({ reducedMotion: null });
  });
});

describe("sidebar", () => {
  it("a chat's menu, and the rename and delete dialogs", async () => {
    await page.locator(".conversation-item").first().hover();
    await page.locator(".conversation-more").first().click();
    await page.getByRole("menu").waitFor();
    await expectNoSeriousViolations("chat menu");
    await page.getByRole("menuitem", { name: "重命名" }).click();
    await expectNoSeriousViolations("rename dialog");
    await page.keyboard.press("Escape");
    await page.locator(".conversation-more").first().click();
    await page.getByRole("menuitem", { name: "删除" }).click();
    await expectNoSeriousViolations("delete dialog");
    await page.keyboard.press("Escape");
  });
});

describe("models and settings pages", () => {
  it("a download in progress and a refused second download", async () => {
    await app.mirror.setRate(64 * 1024);
    await page.goto(page.url().replace(/#.*/, "#/models"));
    const pro = page.getByRole("article", { name: "Qwen3.5 9B" });
    await pro.getByRole("button", { name: /^下载/ }).click();
    await pro.getByRole("progressbar").waitFor();
    await page.getByRole("article", { name: "Qwen3 1.7B" }).getByRole("button", { name: /^下载/ }).click();
    await page.locator(".page-error, .model-notice").first().waitFor();
    await expectNoSeriousViolations("models page");
    await pro.getByRole("button", { name: "取消" }).click();
  });

  it("settings", async () => {
    await page.goto(page.url().replace(/#.*/, "#/settings"));
    await page.getByText("运行正常").waitFor();
    await expectNoSeriousViolations("settings page");
  });
});

describe("update prompt", () => {
  // A stand-in for the shell's bridge offering 0.1.2, whose installation
  // reports half the download and then fails, so the dialog is seen offering,
  // installing and offering to retry.
  async function openWithUpdateOffered() {
    await page.close();
    page = await app.browser.context.newPage();
    await page.addInitScript((runtimeUrl) => {
      const progress = (event: string, data: object) =>
        window.dispatchEvent(new CustomEvent("velmo:updater-progress", { detail: { rid: 7, event, data } }));
      (window as unknown as { __VELMO_BRIDGE__: unknown }).__VELMO_BRIDGE__ = {
        invoke(command: string) {
          if (command === "runtime_connection") return Promise.resolve({ base_url: runtimeUrl, token: "" });
          if (command === "check") return Promise.resolve({ rid: 7, version: "0.1.2" });
          if (command === "download_and_install") {
            progress("Started", { contentLength: 1000 });
            progress("Progress", { chunkLength: 500 });
            return new Promise((_, reject) => setTimeout(() => reject("更新包签名校验失败"), 1500));
          }
          return Promise.reject("未知命令");
        },
      };
    }, app.runtime.url);
    await page.goto(`${app.site.origin}/#/`);
  }

  it("offering, installing and a failed installation", async () => {
    await openWithUpdateOffered();
    const dialog = page.getByRole("dialog", { name: "软件更新" });
    // The first check runs 5 s after the start.
    await dialog.waitFor({ timeout: 20_000 });
    await expectNoSeriousViolations("update offered");
    await dialog.getByRole("button", { name: "更新并重启" }).click();
    await dialog.getByRole("progressbar").waitFor();
    await expectNoSeriousViolations("update installing");
    await dialog.getByRole("alert").waitFor();
    await expect.poll(() => dialog.getByRole("button", { name: "重试" }).count()).toBe(1);
    await expectNoSeriousViolations("update failed");
    // The failure replaces the progress; the cross says what closing does.
    expect(await dialog.getByText(/正在下载并校验/).count()).toBe(0);
    expect(await dialog.getByRole("button", { name: "明天再提醒" }).count()).toBe(1);
    await saveScreenshot(page, "update-failed");
  });
});
