// One question typed into the interface and answered by the real llama-server
// on the tiny random-weight model (tools/tiny-model), through the real runtime.
// Skipped while the engine or the model writer is not built.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launchBrowser, openApp, saveScreenshot } from "./support/browser";
import type { Browser } from "./support/browser";
import { isIdle, lastAnswer } from "./support/chatApp";
import { startRuntime } from "./support/runtime";
import type { Runtime } from "./support/runtime";
import { serveDist } from "./support/staticServer";
import type { StaticSite } from "./support/staticServer";

const engine = process.env.VELMO_LLAMA_SERVER_BUILT ?? "";
const modelWriter = process.env.VELMO_TINY_MODEL_BIN ?? "";
const available = engine !== "" && existsSync(engine) && modelWriter !== "" && existsSync(modelWriter);

let site: StaticSite;
let runtime: Runtime;
let browser: Browser;

beforeAll(async () => {
  if (!available) return;
  site = await serveDist();
  runtime = await startRuntime({
    origin: site.origin,
    // llama-server's own setting: two threads keep a loaded machine responsive.
    env: { VELMO_LLAMA_SERVER: engine, LLAMA_ARG_THREADS: "2" },
    prepareHome(home) {
      mkdirSync(join(home, "models"), { recursive: true, mode: 0o700 });
      // Qwen3.5 4B: a catalog model that answers without thinking.
      execFileSync(modelWriter, [join(home, "models", "Qwen3.5-4B-Q4_K_M.gguf")]);
    },
  });
  browser = await launchBrowser();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await runtime?.stop();
  await site?.close();
});

describe.skipIf(!available)("with the real llama-server", () => {
  it("answers a question typed into the interface and stores the answer", async () => {
    await runtime.request("/v1/settings", { method: "PUT", body: JSON.stringify({ context_length: 8192 }) });
    const page = await openApp(browser, site.origin, runtime.url, "/");
    await page.getByPlaceholder("输入问题…").fill("你好，请介绍一下你自己。");
    await page.keyboard.press("Enter");
    await expect.poll(() => lastAnswer(page), { timeout: 150_000, interval: 500 }).not.toBe("");
    await expect.poll(() => isIdle(page), { timeout: 150_000, interval: 500 }).toBe(1);

    const id = await page.evaluate(() => location.hash.replace("#/c/", ""));
    const stored = (await (await runtime.request(`/v1/chats/${id}`)).json()) as {
      messages: { role: string; content: string; model: string }[];
    };
    expect(stored.messages.map((message) => message.role)).toEqual(["user", "assistant"]);
    expect(stored.messages[1].content).not.toBe("");
    expect(stored.messages[1].model).toBe("qwen3.5-4b-q4");
    expect(await page.locator(".inline-error").count()).toBe(0);
    await saveScreenshot(page, "chat-real-engine");
  }, 300_000);
});
