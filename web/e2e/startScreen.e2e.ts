// The start screen drawn into the page at build time: what shows before the
// interface's script has run, React taking it over without a visible change
// or a reported mismatch, and the parts loaded on first need (the models and
// settings pages, the markdown renderer) working from there.

import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import type { Server, Socket } from "node:net";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { waitUntilLive } from "./support/browser";
import { ask, lastAnswer, startChatApp } from "./support/chatApp";
import type { ChatApp } from "./support/chatApp";

const kResultsDir = fileURLToPath(new URL("../test-results/screenshots", import.meta.url));

let app: ChatApp;

beforeAll(async () => {
  app = await startChatApp();
});

afterAll(async () => {
  await app?.close();
});

/** A runtime that takes connections and never answers: the page stays as it is before the runtime answers. */
async function startSilentRuntime(): Promise<{ url: string; close(): void }> {
  const held: Socket[] = [];
  const server: Server = createServer((socket) => void held.push(socket));
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  return {
    url: `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`,
    close() {
      held.forEach((socket) => socket.destroy());
      server.close();
    },
  };
}

async function newPage(runtimeUrl: string): Promise<Page> {
  const page = await app.browser.context.newPage();
  await page.addInitScript((url) => {
    (window as unknown as { __VELMO_DEV_RUNTIME__: string }).__VELMO_DEV_RUNTIME__ = url;
  }, runtimeUrl);
  return page;
}

/** Everything the page reports as an error: React reports a mismatch on the console or as an uncaught error. */
function collectErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(error.message));
  return errors;
}

async function settledScreenshot(page: Page): Promise<Buffer> {
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
  return page.screenshot();
}

/** How many pixels differ between two screenshots, counted by the browser itself. */
function differingPixels(page: Page, first: Buffer, second: Buffer): Promise<number> {
  return page.evaluate(
    async ([a, b]) => {
      const pixels = async (base64: string) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext("2d")!;
        context.drawImage(bitmap, 0, 0);
        return new Uint32Array(context.getImageData(0, 0, bitmap.width, bitmap.height).data.buffer);
      };
      const [x, y] = await Promise.all([pixels(a), pixels(b)]);
      if (x.length !== y.length) return Math.max(x.length, y.length);
      let count = 0;
      for (let index = 0; index < x.length; index++) if (x[index] !== y[index]) count++;
      return count;
    },
    [first.toString("base64"), second.toString("base64")],
  );
}

function keepScreenshot(name: string, picture: Buffer) {
  mkdirSync(kResultsDir, { recursive: true });
  writeFileSync(resolve(kResultsDir, `${name}.png`), picture);
}

describe("start screen", () => {
  it("shows before the script runs, inert, and looks the same once React has taken it over", async () => {
    const silent = await startSilentRuntime();
    const early = await newPage(silent.url);
    const late = await newPage(silent.url);
    try {
      // Without the entry script, what shows is only what the document holds.
      await early.route(/\/assets\/index-[^/]*\.js$/, (route) => route.abort());
      await early.goto(`${app.site.origin}/`);
      expect(await early.locator(".welcome h1").textContent()).toBe("有什么想问的？");
      expect(await early.locator(".sidebar .conversation-list").count()).toBe(1);
      // Inert: the question field does not take the focus, so nothing typed is lost in it.
      await early.locator(".composer-input").focus();
      expect(await early.evaluate(() => document.activeElement === document.body)).toBe(true);
      const before = await settledScreenshot(early);

      const errors = collectErrors(late);
      await late.goto(`${app.site.origin}/`);
      await waitUntilLive(late);
      const after = await settledScreenshot(late);
      keepScreenshot("start-screen-early", before);
      keepScreenshot("start-screen-taken-over", after);
      expect(errors).toEqual([]);
      expect(await differingPixels(late, before, after)).toBe(0);
      // Live now: the question field takes the focus.
      await late.locator(".composer-input").focus();
      expect(await late.evaluate(() => document.activeElement?.className)).toBe("composer-input");
    } finally {
      await early.close();
      await late.close();
      silent.close();
    }
  });

  it("shows only at its own page while the interface loads", async () => {
    const silent = await startSilentRuntime();
    const page = await newPage(silent.url);
    try {
      // The entry runs; the interface it would fetch never arrives.
      await page.route(/\/assets\/startInterface-[^/]*\.js$/, (route) => route.abort());
      for (const [route, shown] of [
        ["/", 1],
        ["/settings", 0],
        ["/c/0123456789abcdef01234567", 0],
      ] as const) {
        await page.goto("about:blank");
        await page.goto(`${app.site.origin}/#${route}`);
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
        expect(await page.locator(".welcome").count(), route).toBe(shown);
      }
    } finally {
      await page.close();
      silent.close();
    }
  });

  it("is taken over without an error, and the pages loaded on first need work from it", async () => {
    const page = await newPage(app.runtime.url);
    const errors = collectErrors(page);
    try {
      await page.goto(`${app.site.origin}/`);
      await waitUntilLive(page);
      await page.getByPlaceholder("输入问题…").waitFor();

      app.engine.answer({ content: ["这是**重点**。"] });
      await ask(page, "你好");
      await expect.poll(() => lastAnswer(page)).toBe("这是重点。");
      expect(await page.locator("article.message.assistant .markdown strong").textContent()).toBe("重点");

      await page.getByRole("link", { name: "模型" }).click();
      await page.getByRole("article", { name: "DeepSeek-R1 8B" }).waitFor();

      await page.getByRole("link", { name: "设置" }).click();
      const runtimeCard = page.getByRole("region", { name: "本地运行时" });
      await expect.poll(() => runtimeCard.textContent()).toContain("运行正常");

      // A document opened at another page draws that page over the start screen.
      await page.reload();
      await waitUntilLive(page);
      await expect.poll(() => runtimeCard.textContent()).toContain("运行正常");
      expect(await page.locator(".welcome").count()).toBe(0);

      expect(errors).toEqual([]);
    } finally {
      await page.close();
    }
  });
});
