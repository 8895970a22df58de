// Debian's Chromium driven by playwright-core, headless, with a fresh profile
// and without the background traffic that would hit the closed network.

import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import type { BrowserContext, Page } from "playwright-core";
import { tempDir } from "./processes";

export const kViewport = { width: 1180, height: 780 };
const screenshotDir = fileURLToPath(new URL("../../test-results/screenshots", import.meta.url));

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = tempDir("velmo-e2e-chromium-");
  const context = await chromium.launchPersistentContext(profile.path, {
    executablePath: process.env.VELMO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: kViewport,
    locale: "zh-CN",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      profile.remove();
    },
  };
}

/** Opens the interface at a route, talking to the runtime at runtimeUrl. */
export async function openApp(browser: Browser, origin: string, runtimeUrl: string, route = "/"): Promise<Page> {
  const page = await browser.context.newPage();
  await page.addInitScript((url) => {
    (window as unknown as { __VELMO_DEV_RUNTIME__: string }).__VELMO_DEV_RUNTIME__ = url;
  }, runtimeUrl);
  await page.goto(`${origin}/#${route}`);
  await waitUntilLive(page);
  return page;
}

/**
 * Waits until the interface's script has taken the page over: the start
 * screen drawn at build time is inert until then, and nothing typed or
 * pressed in it would reach the interface.
 */
export async function waitUntilLive(page: Page): Promise<void> {
  await page.locator("#root:not([inert])").waitFor({ state: "attached" });
}

export async function saveScreenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: resolve(screenshotDir, `${name}.png`) });
}
