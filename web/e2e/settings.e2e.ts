// The welcome and settings pages against the real runtime: the runtime's
// status, and changing the context size, which the runtime stores.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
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
  runtime = await startRuntime({ origin: site.origin, env: { VELMO_LLAMA_SERVER: "" } });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await runtime?.stop();
  await site?.close();
});

describe("welcome page", () => {
  it("offers choosing a model while none is installed", async () => {
    const page = await openApp(browser, site.origin, runtime.url, "/");
    await page.getByRole("button", { name: "选择一个离线模型" }).waitFor();
    expect(await page.getByText("还没有会话").isVisible()).toBe(true);
    expect(await page.locator(".inline-error").count()).toBe(0);
    await saveScreenshot(page, "chat-welcome");
    await page.getByRole("button", { name: "选择一个离线模型" }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe("#/models");
    await page.close();
  });
});

describe("settings page", () => {
  it("shows the runtime's state and stores a new context size", async () => {
    const page = await openApp(browser, site.origin, runtime.url, "/settings");
    const runtimeCard = page.getByRole("region", { name: "本地运行时" });
    await expect.poll(() => runtimeCard.textContent()).toContain("运行正常");
    const health = (await (await runtime.request("/v1/health")).json()) as { version: string; engine_message: string };
    expect(await runtimeCard.textContent()).toContain(health.version);
    expect(await page.getByRole("region", { name: "关于" }).textContent()).toContain("v0.1.0");

    const choice = page.getByRole("combobox", { name: "上下文大小" });
    await expect.poll(() => choice.isEnabled()).toBe(true);
    expect(await choice.inputValue()).toBe("32768");
    await saveScreenshot(page, "settings");

    await choice.selectOption({ label: "64K" });
    await expect.poll(async () => ((await (await runtime.request("/v1/settings")).json()) as { context_length: number }).context_length).toBe(65536);
    // The runtime stores the value before its answer reaches the page, and the
    // choice follows only that answer.
    await expect.poll(() => choice.inputValue()).toBe("65536");

    await page.reload();
    await expect.poll(() => page.getByRole("combobox", { name: "上下文大小" }).inputValue()).toBe("65536");
    await page.close();
  });

  it("keeps inference on the CPU when asked, and the context size with it", async () => {
    const page = await openApp(browser, site.origin, runtime.url, "/settings");
    const device = page.getByRole("combobox", { name: "推理设备" });
    await expect.poll(() => device.isEnabled()).toBe(true);
    expect(await device.inputValue()).toBe("auto");
    const before = (await (await runtime.request("/v1/settings")).json()) as { context_length: number };

    await device.selectOption({ label: "仅用 CPU" });
    await expect.poll(async () => ((await (await runtime.request("/v1/settings")).json()) as { device: string }).device).toBe("cpu");
    const after = (await (await runtime.request("/v1/settings")).json()) as { context_length: number };
    expect(after.context_length).toBe(before.context_length);
    await page.reload();
    await expect.poll(() => page.getByRole("combobox", { name: "推理设备" }).inputValue()).toBe("cpu");
    await device.selectOption({ label: "自动（优先使用显卡）" });
    await expect.poll(async () => ((await (await runtime.request("/v1/settings")).json()) as { device: string }).device).toBe("auto");
    await page.close();
  });
});
