// A runtime that is not there when the page loads, or that ends while the
// user works: the pages say so in Chinese with a way to try again, and come
// back by themselves, without a reload, once the runtime answers.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp, saveScreenshot } from "./support/browser";
import type { Mirror } from "./support/mirror";
import { createTitledChat } from "./support/runtime";
import type { Runtime } from "./support/runtime";
import { startMirroredStack } from "./support/stack";
import type { MirroredStack } from "./support/stack";

const MiB = 1024 * 1024;
const kStartFailed = "本地服务启动失败，请退出Velmo后重新打开";
const kConnectFailed = "无法连接本地服务，请退出Velmo后重新打开";

let stack: MirroredStack;
let mirror: Mirror;
let runtime: Runtime;

beforeAll(async () => {
  stack = await startMirroredStack({ "qwen3.5-9b-q4": { weights: 8 * MiB, vision: 1 * MiB } });
  ({ mirror, runtime } = stack);
});

afterAll(() => stack?.stop());

const open = (route: string) => openApp(stack.browser, stack.site.origin, runtime.url, route);

/** The page's visible text has no English failure in it. */
async function expectNoEnglishFailure(page: Page) {
  expect(await page.locator("body").innerText()).not.toMatch(/network|fetch|error|failed/i);
}

describe("a lost runtime", () => {
  it("a runtime that starts late brings the models page and the chat list back without a reload", async () => {
    await createTitledChat(runtime, "启动前的会话");
    await runtime.kill();

    const page = await open("/models");
    const notice = page.locator(".models-page .connection-notice");
    await expect.poll(() => notice.textContent(), { timeout: 20_000 }).toContain(kStartFailed);
    expect(await page.locator(".sidebar .connection-notice").textContent()).toContain(kStartFailed);
    expect(await notice.getByRole("button", { name: "重试" }).isVisible()).toBe(true);
    expect(await page.getByText(/款精选/).count()).toBe(0);
    expect(await page.getByText("这个筛选条件下暂无模型").count()).toBe(0);
    expect(await page.getByText("还没有会话").count()).toBe(0);
    await saveScreenshot(page, "models-runtime-missing");

    await runtime.restart();
    await expect.poll(() => page.locator(".model-row").count(), { timeout: 20_000 }).toBe(6);
    await expect.poll(() => page.locator(".conversation-title").allTextContents()).toEqual(["启动前的会话"]);
    expect(await page.getByText("6 款精选").isVisible()).toBe(true);
    expect(await page.locator(".connection-notice").count()).toBe(0);
    await page.close();
  });

  it("a runtime that ends during a download shows the Chinese text beside the card, and recovers", async () => {
    await mirror.setTotalRate(256 * 1024);
    const page = await open("/models");
    const pro = page.getByRole("article", { name: "Qwen3.5 9B" });
    await pro.getByRole("button", { name: /^下载/ }).click();
    await expect.poll(() => pro.locator(".download-bytes").textContent(), { timeout: 15_000 }).not.toMatch(/^0 B/);
    await runtime.kill();

    await expect.poll(() => pro.getByRole("alert").textContent(), { timeout: 15_000 }).toContain(kConnectFailed);
    await expectNoEnglishFailure(page);
    await saveScreenshot(page, "models-runtime-lost-during-download");

    await runtime.restart();
    await expect.poll(() => page.getByRole("alert").count(), { timeout: 20_000 }).toBe(0);
    // The bytes that arrived stay on disk; the next download resumes from them.
    expect(await pro.getByRole("button", { name: /^继续下载 \d/ }).count()).toBe(1);
    await mirror.setTotalRate(0);
    await page.close();
  });

  it("a runtime that ends before a rename is saved shows the Chinese text in the dialog", async () => {
    await createTitledChat(runtime, "待重命名");
    const page = await open("/");
    const item = page.locator(".conversation-item", { hasText: "待重命名" });
    await item.hover();
    await item.locator(".conversation-more").click();
    await page.getByRole("menuitem", { name: "重命名" }).click();
    const dialog = page.getByRole("dialog", { name: "重命名会话" });
    await dialog.getByRole("textbox").fill("新的名字");
    await runtime.kill();

    await dialog.getByRole("button", { name: "保存" }).click();
    await expect.poll(() => dialog.getByRole("alert").textContent(), { timeout: 15_000 }).toBe(kConnectFailed);
    await expectNoEnglishFailure(page);
    await runtime.restart();
    await page.close();
  });
});
