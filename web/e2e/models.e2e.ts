// The models page against the real runtime and the model mirror test double:
// a download an earlier run left unfinished, a download with progress and
// speed, a cancelled download, completing an image component, and deleting a
// model.

import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openApp, saveScreenshot } from "./support/browser";
import { clippedInWindowSizes } from "./support/clipping";
import type { Mirror } from "./support/mirror";
import type { Runtime } from "./support/runtime";
import { placeModelFiles, startMirroredStack } from "./support/stack";
import type { MirroredStack } from "./support/stack";

const MiB = 1024 * 1024;

let stack: MirroredStack;
let mirror: Mirror;
let runtime: Runtime;
let page: Page;

beforeAll(async () => {
  stack = await startMirroredStack(
    {
      "qwen3-1.7b-q4": { weights: 4 * MiB },
      "qwen3.5-4b-q4": { weights: 3 * MiB, vision: 1 * MiB },
      "qwen3.5-9b-q4": { weights: 8 * MiB, vision: 1 * MiB },
    },
    // Qwen3.5 4B is installed without its image component; an earlier run
    // left 1 MiB of DeepSeek-R1 8B's download behind.
    (home) => {
      placeModelFiles(home, ["Qwen3.5-4B-Q4_K_M.gguf"]);
      writeFileSync(join(home, "models", "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf.part"), Buffer.alloc(MiB));
    },
  );
  ({ mirror, runtime } = stack);
  page = await openApp(stack.browser, stack.site.origin, runtime.url, "/models");
  await page.getByRole("article", { name: "Qwen3 1.7B" }).waitFor();
});

afterAll(() => stack?.stop());

const card = (name: string) => page.getByRole("article", { name });

async function runtimeModel(id: string): Promise<{ installed: boolean; vision_installed: boolean }> {
  const { models } = (await (await runtime.request("/v1/models")).json()) as { models: { id: string; installed: boolean; vision_installed: boolean }[] };
  return models.find((model) => model.id === id)!;
}

describe("models page", () => {
  it("lists the catalog with its memory filters", async () => {
    expect(await page.locator(".model-row").count()).toBe(6);
    expect(await page.getByText("6 款精选").isVisible()).toBe(true);
    await page.getByRole("button", { name: "8GB", exact: true }).click();
    expect(await page.locator(".model-row h2").allTextContents()).toEqual(["Qwen3 1.7B"]);
    await page.getByRole("button", { name: "已安装" }).click();
    expect(await page.locator(".model-row h2").allTextContents()).toEqual(["Qwen3.5 4B"]);
    await page.getByRole("button", { name: "全部推荐" }).click();
    await saveScreenshot(page, "models");
  });

  it("offers to go on from a download an earlier run left unfinished", async () => {
    const deepseek = card("DeepSeek-R1 8B");
    expect(await deepseek.getByRole("button", { name: "继续下载 4.7 GB" }).count()).toBe(1);
    expect(await deepseek.locator(".model-note").textContent()).toBe("已保留 1.0 MB 的进度");
    await deepseek.scrollIntoViewIfNeeded();
    await saveScreenshot(page, "models-kept-download");
  });

  it("downloads a model from the mirror with progress and speed", async () => {
    await mirror.setRate(512 * 1024);
    const lite = card("Qwen3 1.7B");
    await lite.getByRole("button", { name: "下载 4.0 MB" }).click();
    await expect.poll(() => lite.locator(".download-speed").textContent(), { timeout: 15_000 }).toMatch(/^\d+(\.\d)? (KB|MB)\/s$/);
    const percent = Number((await lite.locator(".download-percent").textContent())?.replace("%", ""));
    expect(percent).toBeGreaterThan(0);
    expect(await lite.locator(".download-bytes").textContent()).toMatch(/ \/ 4\.0 MB$/);
    await saveScreenshot(page, "models-downloading");

    await expect.poll(() => lite.getByText("可在聊天中选择").count(), { timeout: 30_000 }).toBe(1);
    expect((await runtimeModel("qwen3-1.7b-q4")).installed).toBe(true);
    expect(await page.locator(".page-error").count()).toBe(0);
  });

  it("cancels a running download without an error", async () => {
    await mirror.setRate(256 * 1024);
    const pro = card("Qwen3.5 9B");
    await pro.getByRole("button", { name: /^下载/ }).click();
    await expect.poll(() => pro.locator(".download-bytes").textContent(), { timeout: 15_000 }).not.toMatch(/^0 B/);
    await pro.getByRole("button", { name: "取消" }).click();
    // The runtime keeps the bytes that arrived; the next download resumes from them.
    await expect.poll(() => pro.getByRole("button", { name: /^继续下载 \d/ }).count()).toBe(1);
    expect(await pro.locator(".model-note").textContent()).toMatch(/^已保留 \d.* 的进度$/);
    expect(await page.locator(".page-error").count()).toBe(0);
    expect((await runtimeModel("qwen3.5-9b-q4")).installed).toBe(false);
  });

  it("completes the image component of an installed model", async () => {
    await mirror.setRate(0);
    const vision = card("Qwen3.5 4B");
    expect(await vision.getByText("文字可用，图片能力尚未完整安装").isVisible()).toBe(true);
    await vision.getByRole("button", { name: "补全图片能力 1.0 MB" }).click();
    await expect.poll(() => vision.getByText("可在聊天中选择").count(), { timeout: 30_000 }).toBe(1);
    expect(await runtimeModel("qwen3.5-4b-q4")).toMatchObject({ installed: true, vision_installed: true });
  });

  it("deletes a model only after confirmation, showing it busy while a download holds the deletion", async () => {
    const lite = card("Qwen3 1.7B");
    // The app's own dialog, never the web view's raw one.
    page.once("dialog", (dialog) => void dialog.dismiss().then(() => expect.fail(`raw dialog: ${dialog.message()}`)));
    const confirmation = page.getByRole("dialog", { name: "删除模型" });
    await lite.getByRole("button", { name: "删除模型" }).click();
    expect(await confirmation.textContent()).toContain("删除 Qwen3 1.7B？之后可以重新下载。");
    await saveScreenshot(page, "models-delete-confirmation");
    await confirmation.getByRole("button", { name: "取消" }).click();
    expect(await confirmation.count()).toBe(0);
    expect((await runtimeModel("qwen3-1.7b-q4")).installed).toBe(true);

    // The runtime deletes only between downloads.
    await mirror.setRate(64 * 1024);
    const pro = card("Qwen3.5 9B");
    await pro.getByRole("button", { name: /下载/ }).click();
    await pro.getByRole("button", { name: "取消" }).waitFor();
    await lite.getByRole("button", { name: "删除模型" }).click();
    await confirmation.getByRole("button", { name: "删除" }).click();
    await lite.getByText("正在删除…").waitFor();
    expect(await lite.getByText("当前下载结束后才会删除").isVisible()).toBe(true);
    await saveScreenshot(page, "models-delete-waiting");
    expect((await runtimeModel("qwen3-1.7b-q4")).installed).toBe(true);

    await pro.getByRole("button", { name: "取消" }).click();
    await mirror.setRate(0);
    await expect.poll(() => lite.getByRole("button", { name: "下载 4.0 MB" }).count(), { timeout: 15_000 }).toBe(1);
    expect((await runtimeModel("qwen3-1.7b-q4")).installed).toBe(false);
  });

  it("shows at once what a partly failed download installed, and its error stays on the models page", async () => {
    await mirror.setFaults([{ kind: "status", status: 404, path: "mmproj" }]);
    try {
      const pro = card("Qwen3.5 9B");
      await pro.getByRole("button", { name: /下载/ }).click();
      await pro.getByText("文字可用，图片能力尚未完整安装").waitFor({ timeout: 20_000 });
      expect(await pro.getByRole("button", { name: "补全图片能力 1.0 MB" }).count()).toBe(1);
      expect(await pro.locator(".page-error").textContent()).not.toBe("");
      expect(await runtimeModel("qwen3.5-9b-q4")).toMatchObject({ installed: true, vision_installed: false });
      expect(await clippedInWindowSizes(page, "models-partly-installed", pro)).toEqual([]);

      await page.getByRole("link", { name: "新建会话" }).or(page.getByRole("button", { name: "新建会话" })).click();
      await page.getByRole("heading", { name: "有什么想问的？" }).waitFor();
      expect(await page.locator(".inline-error").count()).toBe(0);
    } finally {
      await mirror.setFaults([]);
    }
  });
});
