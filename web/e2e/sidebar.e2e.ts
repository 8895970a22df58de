// The sidebar against the real runtime: chats created through the API are
// listed; rename and delete work through their dialogs, and the runtime's
// refusals appear inside the dialog.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchBrowser, openApp, saveScreenshot } from "./support/browser";
import type { Browser } from "./support/browser";
import { startRuntime } from "./support/runtime";
import type { Runtime } from "./support/runtime";
import { serveDist } from "./support/staticServer";
import type { StaticSite } from "./support/staticServer";

let site: StaticSite;
let runtime: Runtime;
let browser: Browser;

beforeAll(async () => {
  site = await serveDist();
  runtime = await startRuntime({ origin: site.origin });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await runtime?.stop();
  await site?.close();
});

async function createChat(): Promise<string> {
  const response = await runtime.request("/v1/chats", { method: "POST", body: JSON.stringify({ model: "qwen3-1.7b-q4" }) });
  expect(response.status).toBe(201);
  return ((await response.json()) as { id: string }).id;
}

async function renameThroughApi(id: string, title: string) {
  const response = await runtime.request(`/v1/chats/${id}`, { method: "PATCH", body: JSON.stringify({ title }) });
  expect(response.status).toBe(200);
}

const titles = (page: Page) => page.locator(".conversation-main .conversation-title").allTextContents();

async function openMenuAction(page: Page, title: string, action: "重命名" | "删除") {
  // The more button shows while the pointer is over its item.
  await page.locator(".conversation-item", { hasText: title }).hover();
  await page.getByRole("button", { name: `${title}的会话操作` }).click();
  await page.getByRole("menuitem", { name: action }).click();
}

describe("sidebar", () => {
  it("lists chats created through the runtime, newest first", async () => {
    const ids: string[] = [];
    for (const title of ["季度报告", "旅行计划", ""]) {
      const id = await createChat();
      if (title) await renameThroughApi(id, title);
      ids.push(id);
    }
    const page = await openApp(browser, site.origin, runtime.url, `/c/${ids[1]}`);
    await expect.poll(() => titles(page)).toEqual(["新会话", "旅行计划", "季度报告"]);
    expect(await page.locator(".conversation-item.active .conversation-title").textContent()).toBe("旅行计划");
    expect(await page.locator(".conversation-time").first().textContent()).toBe("刚刚");
    await saveScreenshot(page, "chat-welcome-with-chats");
    await page.close();
  });

  it("renames a chat through its dialog", async () => {
    const id = await createChat();
    await renameThroughApi(id, "草稿");
    const page = await openApp(browser, site.origin, runtime.url, "/");
    await openMenuAction(page, "草稿", "重命名");
    const field = page.getByRole("dialog", { name: "重命名会话" }).getByRole("textbox");
    await saveScreenshot(page, "sidebar-rename-dialog");
    await field.fill("  产品评审纪要 ");
    await field.press("Enter");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await expect.poll(() => titles(page)).toContain("产品评审纪要");

    const stored = (await (await runtime.request(`/v1/chats/${id}`)).json()) as { title: string };
    expect(stored.title).toBe("产品评审纪要");
    await page.close();
  });

  it("shows the runtime's refusal inside the rename dialog", async () => {
    const id = await createChat();
    await renameThroughApi(id, "将被移除");
    const page = await openApp(browser, site.origin, runtime.url, "/");
    await openMenuAction(page, "将被移除", "重命名");
    await runtime.request(`/v1/chats/${id}`, { method: "DELETE" });
    const dialog = page.getByRole("dialog", { name: "重命名会话" });
    await dialog.getByRole("button", { name: "保存" }).click();
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("会话不存在");
    expect(await dialog.isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await page.close();
  });

  it("deletes the open chat and returns to the welcome page; a refusal stays in the dialog", async () => {
    const open = await createChat();
    await renameThroughApi(open, "要删除的会话");
    const gone = await createChat();
    await renameThroughApi(gone, "已在别处删除");
    const page = await openApp(browser, site.origin, runtime.url, `/c/${open}`);

    await openMenuAction(page, "已在别处删除", "删除");
    await runtime.request(`/v1/chats/${gone}`, { method: "DELETE" });
    const refusing = page.getByRole("dialog", { name: "删除会话" });
    await refusing.getByRole("button", { name: "删除" }).click();
    await expect.poll(() => refusing.getByRole("alert").textContent()).toBe("会话不存在");
    await refusing.getByRole("button", { name: "取消" }).click();

    await openMenuAction(page, "要删除的会话", "删除");
    const dialog = page.getByRole("dialog", { name: "删除会话" });
    expect(await dialog.textContent()).toContain("“要删除的会话”及其中的本地消息将被永久删除。");
    await saveScreenshot(page, "sidebar-delete-dialog");
    await dialog.getByRole("button", { name: "删除" }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe("#/");
    await expect.poll(() => titles(page)).not.toContain("要删除的会话");
    await expect.poll(() => page.getByText("有什么想问的？").isVisible()).toBe(true);
    expect((await runtime.request(`/v1/chats/${open}`)).status).toBe(404);
    await page.close();
  });
});
