// The models page and the sidebar at the smallest window (900×620) and at the
// usual one (1180×780): every action control of every model card, in each of
// its states, and every item of a chat's menu must be whole on screen, inside
// its card and not covered or cut off by anything.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { openApp, saveScreenshot } from "./support/browser";
import { createTitledChat } from "./support/runtime";
import { placeModelFiles, startMirroredStack } from "./support/stack";
import type { MirroredStack } from "./support/stack";

const MiB = 1024 * 1024;
const kViewports = [
  { width: 900, height: 620 },
  { width: 1180, height: 780 },
];

// Installed files (the runtime counts a model as installed when its file is
// there): one model complete with its image component, one without it, two
// without any; with one downloading and the rest not installed, every state
// of the action column is on the page at once.
const kInstalledFiles = [
  "Qwen3-1.7B-Q4_K_M.gguf",
  "Qwen3.5-4B-Q4_K_M.gguf",
  "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf",
  "gemma-4-E4B-it-Q4_K_M.gguf",
  "gemma-4-E4B-it-mmproj-Q8_0.gguf",
];

let stack: MirroredStack;

beforeAll(async () => {
  stack = await startMirroredStack({ "qwen3.5-9b-q4": { weights: 8 * MiB, vision: 1 * MiB } }, (home) =>
    placeModelFiles(home, kInstalledFiles),
  );
  await stack.mirror.setTotalRate(16 * 1024);
  for (let index = 1; index <= 30; index++) await createTitledChat(stack.runtime, `会话 ${index}`);
});

afterAll(() => stack?.stop());

const open = (route: string) => openApp(stack.browser, stack.site.origin, stack.runtime.url, route);

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

async function boxOf(locator: Locator): Promise<Box> {
  const box = await locator.boundingBox();
  expect(box, "the element has a box").not.toBeNull();
  return box!;
}

function expectInside(inner: Box, outer: Box, what: string) {
  expect(inner.x, `${what}: left edge`).toBeGreaterThanOrEqual(outer.x - 0.5);
  expect(inner.y, `${what}: top edge`).toBeGreaterThanOrEqual(outer.y - 0.5);
  expect(inner.x + inner.width, `${what}: right edge`).toBeLessThanOrEqual(outer.x + outer.width + 0.5);
  expect(inner.y + inner.height, `${what}: bottom edge`).toBeLessThanOrEqual(outer.y + outer.height + 0.5);
}

/** Whole inside the window, and what the window shows at its centre is the element itself. */
async function expectShown(page: Page, control: Locator, what: string) {
  const box = await boxOf(control);
  const viewport = page.viewportSize()!;
  expectInside(box, { x: 0, y: 0, width: viewport.width, height: viewport.height }, `${what} in the window`);
  const onTop = await control.evaluate((element, point) => {
    const hit = document.elementFromPoint(point.x, point.y);
    return hit !== null && element.contains(hit);
  }, { x: box.x + box.width / 2, y: box.y + box.height / 2 });
  expect(onTop, `${what} is not covered or cut off`).toBe(true);
}

async function expectCardControlsShown(page: Page) {
  const cards = page.locator(".model-row");
  expect(await cards.count()).toBe(6);
  for (const card of await cards.all()) {
    const name = await card.locator("h2").textContent();
    await card.scrollIntoViewIfNeeded();
    const controls = card.locator(".model-actions button");
    expect(await controls.count(), `${name} has an action`).toBeGreaterThan(0);
    for (const control of await controls.all()) {
      const what = `${name}: ${(await control.textContent()) || (await control.getAttribute("title"))}`;
      await control.scrollIntoViewIfNeeded();
      expectInside(await boxOf(control), await boxOf(card), `${what} in its card`);
      await expectShown(page, control, what);
    }
  }
}

// By the mouse, at the more button's centre: Playwright's own hover and
// click would first scroll the item fully into view.
async function openMenuAndCheck(page: Page, item: Locator, what: string) {
  const more = await boxOf(item.locator(".conversation-more"));
  await page.mouse.move(more.x + more.width / 2, more.y + more.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  const menuItems = page.getByRole("menuitem");
  expect(await menuItems.allTextContents()).toEqual([" 重命名", " 删除"]);
  for (const menuItem of await menuItems.all()) await expectShown(page, menuItem, `${what}: ${await menuItem.textContent()}`);
}

const tag = ({ width, height }: { width: number; height: number }) => `${width}x${height}`;

describe("layout", () => {
  for (const viewport of kViewports) {
    it(`every action of every model card is whole on screen at ${tag(viewport)}`, async () => {
      const page = await open("/models");
      await page.setViewportSize(viewport);
      // A slow download keeps one card in its downloading state; closing the
      // page ends it, and the next size goes on from what it kept.
      const pro = page.getByRole("article", { name: "Qwen3.5 9B" });
      await pro.getByRole("button", { name: /^(继续)?下载/ }).click();
      await pro.getByRole("button", { name: "取消" }).waitFor();
      await page.locator(".content-page").evaluate((element) => (element.scrollTop = 0));
      await saveScreenshot(page, `models-${tag(viewport)}`);
      await expectCardControlsShown(page);
      await saveScreenshot(page, `models-${tag(viewport)}-bottom`);
      await page.close();
    });

    it(`every chat menu item is whole on screen at ${tag(viewport)}, the list scrolled or not`, async () => {
      const page = await open("/");
      await page.setViewportSize(viewport);
      const list = page.locator(".conversation-list");
      const items = page.locator(".conversation-item");
      await items.first().waitFor();
      await openMenuAndCheck(page, items.first(), "first chat");
      await page.keyboard.press("Escape");

      // Scrolled so that the topmost item shows only its lower part: its
      // menu opens upward and would be cut off by the list's edge.
      await list.evaluate((element) => (element.scrollTop = 5 * 54 + 40));
      const listTop = (await boxOf(list)).y;
      const topmost = page.locator(".conversation-item", { hasText: "会话 25" });
      expect((await boxOf(topmost)).y).toBeLessThan(listTop);
      await openMenuAndCheck(page, topmost, "topmost chat of the scrolled list");
      await saveScreenshot(page, `sidebar-menu-${tag(viewport)}`);
      await page.keyboard.press("Escape");

      const listBottom = listTop + (await boxOf(list)).height;
      let bottommost = items.first();
      for (const item of await items.all()) {
        const more = await boxOf(item.locator(".conversation-more"));
        if (more.y + more.height < listBottom) bottommost = item;
      }
      await openMenuAndCheck(page, bottommost, "bottommost chat of the scrolled list");
      await page.close();
    });
  }

  it("every control of the model picker is whole on screen at the smallest window", async () => {
    const page = await open("/");
    await page.setViewportSize(kViewports[0]);
    await page.locator(".composer-model-button").click();
    const menu = page.locator(".model-picker-menu");
    await menu.waitFor();
    await saveScreenshot(page, `picker-${tag(kViewports[0])}`);
    const controls = menu.getByRole("button").or(menu.getByRole("option"));
    expect(await controls.count()).toBeGreaterThan(5);
    for (const control of await controls.all()) {
      await control.scrollIntoViewIfNeeded();
      await expectShown(page, control, `picker: ${await control.textContent()}`);
    }
    await page.close();
  });

  it("blurs the window behind a dialog", async () => {
    const page = await open("/");
    await openMenuAndCheck(page, page.locator(".conversation-item").first(), "first chat");
    await page.getByRole("menuitem", { name: "重命名" }).click();
    const backdrop = page.locator(".modal-backdrop");
    expect(await backdrop.evaluate((element) => getComputedStyle(element).backdropFilter)).toBe("blur(2px)");
    await page.close();
  });
});
