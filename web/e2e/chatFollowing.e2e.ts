// The message list always shows what the user is reading, against the real
// runtime and the fake engine, in the smallest window and in a large one:
// a long chat opens at its end even when an image in its last answer
// arrives late, a streamed rich answer ends in view, "回到最新消息" shows
// whenever the end is out of view, and sending while scrolled up brings the
// end back and follows the answer.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp, saveScreenshot } from "./support/browser";
import { ask, isIdle, pieces, startChatApp } from "./support/chatApp";
import type { ChatApp } from "./support/chatApp";
import { solidPng } from "./support/documents";
import { richAnswer, seedChat } from "./support/seededChats";

const kViewports = [
  { width: 900, height: 620 },
  { width: 2560, height: 1440 },
];
const tag = ({ width, height }: { width: number; height: number }) => `${width}x${height}`;

// An image in an answer that the page receives only after its text is laid
// out: the answer grows by its height when it arrives.
const kLateImage = "late-figure.png";
const kLateImageDelayMs = 1200;

let app: ChatApp;
let longChatId: string;
let page: Page;

/** A chat of 14 rich answers, the last ending with the late image. */
const seedLongChat = () =>
  seedChat(app, 14, (index) => ({
    content: [richAnswer(index, index === 13 ? `\n![示意图](/${kLateImage})\n\n最后一行文字。` : "")],
  }));

beforeAll(async () => {
  app = await startChatApp();
  longChatId = await seedLongChat();
}, 120_000);

afterAll(() => app?.close());

beforeEach(async () => {
  await page?.close();
});

async function openAt(route: string, viewport = kViewports[0]): Promise<Page> {
  const opened = await openApp(app.browser, app.site.origin, app.runtime.url, "/");
  await opened.setViewportSize(viewport);
  await opened.route((url) => url.pathname.endsWith(`/${kLateImage}`), async (request) => {
    await new Promise((done) => setTimeout(done, kLateImageDelayMs));
    await request.fulfill({ contentType: "image/png", body: solidPng(480, 360, [90, 130, 170]) });
  });
  await opened.getByPlaceholder("输入问题…").waitFor();
  await opened.evaluate((hash) => (location.hash = hash), `#${route}`);
  return opened;
}

interface EndState {
  /** How far the list's end is below what it shows, in pixels. */
  distance: number;
  atEnd: boolean;
  /** The last message's lower edge is on screen, above the composer and not covered. */
  lastBottomShown: boolean;
}

function endState(on: Page): Promise<EndState> {
  return on.evaluate(() => {
    const list = document.querySelector(".messages")!;
    const last = Array.from(document.querySelectorAll("article.message")).at(-1)!;
    const listBox = list.getBoundingClientRect();
    const lastBox = last.getBoundingClientRect();
    const composerTop = document.querySelector(".composer-zone")!.getBoundingClientRect().top;
    const probe = document.elementFromPoint(lastBox.left + 60, lastBox.bottom - 4);
    return {
      distance: Math.round(list.scrollHeight - list.scrollTop - list.clientHeight),
      atEnd: list.scrollHeight - list.scrollTop - list.clientHeight <= 1,
      lastBottomShown:
        lastBox.bottom <= Math.min(listBox.bottom, composerTop) + 1 && probe !== null && last.contains(probe),
    };
  });
}

const atEnd = { atEnd: true, lastBottomShown: true };

/** Waits until `count` late images have arrived and been laid out. */
async function lateImagesShown(on: Page, count: number): Promise<void> {
  await expect
    .poll(() => on.locator(`.markdown img[src*="${kLateImage}"]`).evaluateAll((images) => images.filter((image) => (image as HTMLImageElement).naturalHeight > 0).length), { timeout: 20_000 })
    .toBe(count);
  await on.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

async function scrollUp(on: Page, pixels: number): Promise<void> {
  await on.locator(".messages").hover();
  await on.mouse.wheel(0, -pixels);
  await expect.poll(async () => (await endState(on)).distance).toBeGreaterThan(pixels / 2);
}

const backToLatest = (on: Page) => on.getByRole("button", { name: "回到最新消息" });

describe("opening a long chat", () => {
  for (const viewport of kViewports) {
    it(`shows its end at ${tag(viewport)}, also after an image in the last answer arrives late`, async () => {
      page = await openAt(`/c/${longChatId}`, viewport);
      await page.getByRole("heading", { name: "第 14 个回答" }).waitFor();
      await lateImagesShown(page, 1);
      await expect.poll(() => endState(page)).toMatchObject(atEnd);
      expect(await backToLatest(page).count()).toBe(0);
      await saveScreenshot(page, `chat-long-opened-${tag(viewport)}`);
    });
  }
});

describe("回到最新消息", () => {
  it("shows whenever the end is out of view, in an idle chat too, and brings the end back", async () => {
    page = await openAt(`/c/${longChatId}`);
    await lateImagesShown(page, 1);
    await expect.poll(() => endState(page)).toMatchObject(atEnd);

    await scrollUp(page, 900);
    await backToLatest(page).waitFor();
    await saveScreenshot(page, "chat-scrolled-up");
    await backToLatest(page).click();
    await expect.poll(() => endState(page)).toMatchObject(atEnd);
    expect(await backToLatest(page).count()).toBe(0);
  });
});

describe("a streamed rich answer", () => {
  for (const viewport of kViewports) {
    it(`ends with the view at its end at ${tag(viewport)}`, async () => {
      page = await openAt(`/c/${await seedLongChat()}`, viewport);
      await lateImagesShown(page, 1);
      app.engine.answer({ content: pieces(richAnswer(20, `\n![示意图](/${kLateImage}?streamed)\n\n结束。`), 12), delay_ms: 8 });
      await ask(page, "再来一个完整的例子");
      await expect.poll(() => isIdle(page), { timeout: 30_000 }).toBe(1);
      await lateImagesShown(page, 2);
      await expect.poll(() => endState(page)).toMatchObject(atEnd);
      expect(await backToLatest(page).count()).toBe(0);
      await saveScreenshot(page, `chat-streamed-rich-${tag(viewport)}`);
    });
  }
});

describe("sending while scrolled up", () => {
  it("brings the question into view and follows the answer to its end", async () => {
    page = await openAt(`/c/${await seedLongChat()}`);
    await lateImagesShown(page, 1);
    await scrollUp(page, 1500);

    app.engine.answer({ content: pieces("跟随中的回答。\n\n".repeat(40), 6), delay_ms: 25 });
    await ask(page, "在上面发送的问题");
    await expect
      .poll(() => page.locator("article.message.user").last().evaluate((question) => {
        const box = question.getBoundingClientRect();
        const list = document.querySelector(".messages")!.getBoundingClientRect();
        return question.textContent?.includes("在上面发送的问题") === true && box.top >= list.top && box.top < list.bottom;
      }))
      .toBe(true);
    // While the answer grows past the window, the view keeps following it.
    await expect.poll(async () => (await page.locator("article.message.assistant").last().boundingBox())!.height, { timeout: 20_000 }).toBeGreaterThan(700);
    expect((await endState(page)).distance).toBeLessThan(72);
    await expect.poll(() => isIdle(page), { timeout: 30_000 }).toBe(1);
    await expect.poll(() => endState(page)).toMatchObject(atEnd);
    expect(await backToLatest(page).count()).toBe(0);
  });
});
