// The interface against the real runtime whose engine is the scripted fake
// engine, with two catalog models installed, and the page helpers the chat
// tests share.

import type { Page } from "playwright-core";
import { launchBrowser, openApp } from "./browser";
import type { Browser } from "./browser";
import { createFakeEngine } from "./fakeEngine";
import type { Completion, FakeEngine } from "./fakeEngine";
import { startRuntime } from "./runtime";
import { placeModelFiles } from "./stack";
import type { Runtime } from "./runtime";
import { serveDist } from "./staticServer";
import type { StaticSite } from "./staticServer";

/** Installed: DeepSeek-R1 8B (text) and Qwen3.5 4B with its image component. */
export const kInstalledModelFiles = [
  "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf",
  "Qwen3.5-4B-Q4_K_M.gguf",
  "Qwen3.5-4B-mmproj-BF16.gguf",
];

export interface ChatApp {
  site: StaticSite;
  runtime: Runtime;
  engine: FakeEngine;
  browser: Browser;
  open(route?: string): Promise<Page>;
  close(): Promise<void>;
}

export async function startChatApp(env: NodeJS.ProcessEnv = {}): Promise<ChatApp> {
  const site = await serveDist();
  const engine = createFakeEngine();
  const runtime = await startRuntime({
    origin: site.origin,
    env: { VELMO_LLAMA_SERVER: engine.bin, ...env },
    prepareHome: (home) => placeModelFiles(home, kInstalledModelFiles),
  });
  const browser = await launchBrowser();
  return {
    site,
    runtime,
    engine,
    browser,
    async open(route = "/") {
      const page = await openApp(browser, site.origin, runtime.url, route);
      // The placeholder asks for a question once a model is chosen.
      await page.getByPlaceholder("输入问题…").waitFor();
      return page;
    },
    async close() {
      await browser.close();
      await runtime.stop();
      engine.remove();
      await site.close();
    },
  };
}

/** Splits text into pieces of a few characters, as a model streams them. */
export function pieces(text: string, size = 2): string[] {
  const characters = Array.from(text);
  const out: string[] = [];
  for (let index = 0; index < characters.length; index += size) out.push(characters.slice(index, index + size).join(""));
  return out;
}

export function slowAnswer(text: string, delayMs = 40, extra: Completion = {}): Completion {
  return { content: pieces(text), delay_ms: delayMs, ...extra };
}

export async function ask(page: Page, question: string): Promise<void> {
  await page.locator(".composer-input").fill(question);
  await page.keyboard.press("Enter");
}

/** The answers' texts as drawn. Read after the page's next rendering update: an answer that has just
 * finished becomes content-visibility: auto, and until the browser has found it in view it is skipped
 * content, whose innerText is empty. */
export async function answers(page: Page): Promise<string[]> {
  await page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
  return page.locator("article.message.assistant .markdown").allInnerTexts();
}
export const lastAnswer = async (page: Page) => (await answers(page)).at(-1) ?? "";
export const isIdle = (page: Page) => page.getByRole("button", { name: "发送", exact: true }).count();
export const stopButton = (page: Page) => page.getByRole("button", { name: "停止生成" });
export const routeChatId = (page: Page) => page.evaluate(() => /^#\/c\/(.+)$/.exec(location.hash)?.[1] ?? "");

/** Records every text the waiting indicator shows, in order, from now on. */
export async function recordStatusTexts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { __statusTexts: string[] }).__statusTexts = seen;
    const note = () => {
      const text = document.querySelector(".waiting-indicator")?.textContent ?? "";
      if (text !== "" && seen.at(-1) !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { __statusTexts: string[] }).__statusTexts.slice());
}
