// Attachments and everything around them, against the real runtime and the
// fake engine: the status texts while documents are prepared, an image from
// the composer to the stored chat, the context notice, the composer's
// refusals, and the shell's picker through a stand-in bridge.

import { rmSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { saveScreenshot } from "./support/browser";
import { clippedInWindowSizes } from "./support/clipping";
import { ask, isIdle, kInstalledModelFiles, lastAnswer, recordStatusTexts, startChatApp } from "./support/chatApp";
import type { ChatApp } from "./support/chatApp";
import { pdfWithText, solidPng } from "./support/documents";
import { tempDir } from "./support/processes";

const MiB = 1024 * 1024;

let app: ChatApp;
let page: Page;
const files = tempDir("velmo-e2e-files-");

beforeAll(async () => {
  app = await startChatApp();
});

afterAll(async () => {
  await app?.close();
  files.remove();
});

beforeEach(async () => {
  await page?.close();
  app.engine.answer({ content: ["好的"] });
  page = await app.open("/");
});

interface UploadFile {
  name: string;
  mimeType: string;
  buffer: Buffer;
}

const textFile = (name: string, text = "内容", mimeType = "text/plain"): UploadFile => ({
  name,
  mimeType,
  buffer: Buffer.from(text),
});
/** A sparse file of that size on disk: large files are passed by path, not copied to the browser. */
function sized(name: string, bytes: number): string {
  const path = join(files.path, name);
  writeFileSync(path, "");
  truncateSync(path, bytes);
  return path;
}
const png = (name = "photo.png"): UploadFile => ({ name, mimeType: "image/png", buffer: solidPng(320, 200, [64, 120, 98]) });

const chooseFiles = (chosen: UploadFile[] | string[]) => page.locator(".composer input[type=file]").setInputFiles(chosen);
const pendingNames = () => page.locator(".composer-attachment-list .pending-name").allTextContents();
const errorBanner = () => page.locator(".inline-error").textContent();

async function chooseModel(name: string) {
  await page.locator(".composer-model-button").click();
  await page.getByRole("option", { name: new RegExp(name) }).click();
}

// The runtime sends an answer's first events together once the question is
// on disk: when the files were ready sooner, the page goes from one status to
// the next in the same frame and the status for the files never shows.
function expectStatuses(seen: string[], expected: string[], passing: string) {
  expect([expected, expected.filter((status) => status !== passing)]).toContainEqual(seen);
}

describe("status texts", () => {
  it("follow the documents of the chat, for the question that brings them and for later ones", async () => {
    // The engine holds its first piece back so that the last status stays on screen.
    app.engine.answer({ content: ["读完了"], delay_ms: 500 });
    await chooseFiles([
      { name: "甲.pdf", mimeType: "application/pdf", buffer: pdfWithText("first quarterly report") },
      { name: "乙.pdf", mimeType: "application/pdf", buffer: pdfWithText("second quarterly report") },
    ]);
    let statuses = await recordStatusTexts(page);
    await ask(page, "总结这两个文件");
    await expect.poll(() => lastAnswer(page), { timeout: 20_000 }).toBe("读完了");
    expectStatuses(await statuses(), ["正在准备本地附件", "正在整理 2 个本地附件", "正在由本地模型分析附件"], "正在整理 2 个本地附件");
    const sent = JSON.stringify(app.engine.requests().at(-1));
    expect(sent).toContain("first quarterly report");
    expect(sent).toContain("second quarterly report");
    await expect.poll(() => isIdle(page)).toBe(1);

    statuses = await recordStatusTexts(page);
    await ask(page, "再说说第二个");
    await expect.poll(() => page.locator("article.message.assistant").count()).toBe(2);
    await expect.poll(() => isIdle(page), { timeout: 20_000 }).toBe(1);
    expectStatuses(await statuses(), ["正在本机加载模型", "正在整理 2 个本地附件", "正在由本地模型分析附件"], "正在整理 2 个本地附件");
  });

  it("stay at loading the model for a chat without attachments", async () => {
    app.engine.answer({ content: ["好"], delay_ms: 500 });
    const statuses = await recordStatusTexts(page);
    await ask(page, "没有附件的问题");
    await expect.poll(() => lastAnswer(page), { timeout: 20_000 }).toBe("好");
    expect(await statuses()).toEqual(["正在本机加载模型"]);
  });
});

describe("an image", () => {
  it("is previewed, sent, and opened again from the stored chat after a reload", async () => {
    await chooseFiles([png()]);
    await page.getByTitle("放大查看图片").click();
    const dialog = page.getByRole("dialog", { name: "photo.png 图片预览" });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);

    await ask(page, "图里是什么颜色？");
    await expect.poll(() => lastAnswer(page)).toBe("好的");
    await expect.poll(() => isIdle(page)).toBe(1);
    // The question keeps its local thumbnail once the runtime's copy is shown.
    await page.locator("article.message.user .attachment-thumb img").waitFor();
    const request = JSON.stringify(app.engine.requests().at(-1));
    expect(request).toContain("data:image/png;base64,");

    await page.reload();
    const stored = page.getByRole("button", { name: "查看本地图片 photo.png" });
    await stored.click();
    await dialog.waitFor();
    await expect.poll(() => dialog.locator("img").evaluate((image: HTMLImageElement) => image.naturalWidth)).toBe(320);
    await dialog.getByRole("button", { name: "关闭图片预览" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
  });
});

describe("a chat with an image in its history", () => {
  it("tells what to do with a model without image support, and shows the runtime's refusal", async () => {
    await chooseFiles([png()]);
    await ask(page, "看看这张图");
    await expect.poll(() => lastAnswer(page)).toBe("好的");
    await expect.poll(() => isIdle(page)).toBe(1);

    await chooseModel("DeepSeek-R1");
    try {
      // Said before the question is sent, and by the runtime when it is.
      expect(await page.locator(".inline-hint").textContent()).toBe(
        "这个会话里有图片，DeepSeek-R1 8B 不支持图片。请换用支持图片的模型，或新建会话再问",
      );
      await ask(page, "换个模型再问");
      await expect.poll(() => isIdle(page)).toBe(1);
      await expect.poll(errorBanner).toMatch(/图片/);
      expect(await clippedInWindowSizes(page, "chat-image-history-text-model")).toEqual([]);
    } finally {
      // The choice is stored for the next page.
      await chooseModel("Qwen3.5 4B");
    }
  });
});

describe("the context notice", () => {
  it("tells how much history was left out and leads to the settings", async () => {
    await app.runtime.request("/v1/settings", { method: "PUT", body: JSON.stringify({ context_length: 8192 }) });
    try {
      await ask(page, "长".repeat(4000));
      await expect.poll(() => lastAnswer(page)).toBe("好的");
      await expect.poll(() => isIdle(page)).toBe(1);
      expect(await page.locator(".context-notice").count()).toBe(0);
      // Budget 6,144: the new question (4,032) and the answer (34) fit, the first question does not.
      await ask(page, "问".repeat(4000));
      const notice = page.locator(".context-notice");
      await notice.waitFor();
      expect(await notice.locator("span").textContent()).toBe(
        "已省略较早的 1 条消息，以适配当前 8K 上下文。可到设置调整上下文大小。",
      );
      await saveScreenshot(page, "chat-context-notice");
      await notice.getByRole("button", { name: "去设置" }).click();
      await expect.poll(() => page.evaluate(() => location.hash)).toBe("#/settings");
    } finally {
      await app.runtime.request("/v1/settings", { method: "PUT", body: JSON.stringify({ context_length: 32768 }) });
    }
  });
});

describe("the composer", () => {
  it("refuses files that break a rule, all or nothing, keeping what is pending", async () => {
    await chooseFiles([textFile("keep.md", "# 保留")]);
    const cases: [UploadFile[] | string[], string][] = [
      [Array.from({ length: 6 }, (_, index) => textFile(`n${index}.txt`)), "一次最多添加 6 个附件"],
      [[sized("big.pdf", 20 * MiB + 1)], "单个本地文件不能超过 20 MB"],
      [[sized("a.pdf", 15 * MiB), sized("b.pdf", 15 * MiB), sized("c.pdf", 11 * MiB)], "附件总大小不能超过 40 MB"],
      [[{ name: "photo.HEIC", mimeType: "image/heic", buffer: Buffer.from("heic") }], "图片仅支持 PNG、JPEG、WebP 或 GIF"],
      [[textFile("notes.txt"), textFile("archive.zip", "PK", "application/zip")], "暂不支持该文件格式；请选择图片、PDF、Office、文本或代码文件"],
    ];
    for (const [files, message] of cases) {
      await chooseFiles(files);
      await expect.poll(errorBanner).toBe(message);
      expect(await pendingNames()).toEqual(["keep.md"]);
    }
    await chooseFiles([sized("exact.pdf", 20 * MiB)]);
    await expect.poll(pendingNames).toEqual(["keep.md", "exact.pdf"]);
    expect(await page.locator(".inline-error").count()).toBe(0);
  });

  it("keeps images to models that can see them", async () => {
    const report = { name: "季度报告.pdf", mimeType: "application/pdf", buffer: pdfWithText("report") };
    await chooseFiles([png(), textFile("notes.md", "# 纪要\n\n- 本地部署\n- 选用 Qwen3.5"), report]);
    await expect.poll(pendingNames).toEqual(["photo.png", "notes.md", "季度报告.pdf"]);
    await page.getByText("查看内容片段（仅本机，前 12KB）").click();
    expect(await page.locator(".pending-preview pre").textContent()).toBe("# 纪要\n\n- 本地部署\n- 选用 Qwen3.5");
    await page.locator(".composer-input").fill("这三个文件讲了什么？");
    await saveScreenshot(page, "composer-pending");

    await chooseModel("DeepSeek-R1");
    expect(await pendingNames()).toEqual(["notes.md", "季度报告.pdf"]);
    // The image does not vanish without a word.
    await expect.poll(errorBanner).toBe("已移除 1 张待发送的图片：DeepSeek-R1 8B 不支持图片。如需发送图片，请切换支持图片的模型后重新添加");
    await chooseFiles([png("second.png")]);
    await expect.poll(errorBanner).toBe("当前模型不支持图片，请切换支持图片的模型");
  });

  it("keeps the files on their row when a text preview opens", async () => {
    await chooseFiles(["一.md", "二.md", "三.md"].map((name) => textFile(name, `# ${name}\n\n${"很长的一行内容，".repeat(30)}`)));
    const rows = () => page.locator(".pending-attachment").evaluateAll((items) => items.map((item) => Math.round(item.getBoundingClientRect().top)));
    expect(new Set(await rows()).size, "the files share one row").toBe(1);
    await page.locator(".pending-preview summary").first().click();
    await page.locator(".pending-preview pre").first().waitFor();
    expect(new Set(await rows()).size, "the files still share one row").toBe(1);
    expect(await clippedInWindowSizes(page, "composer-text-preview-open")).toEqual([]);
  });

  it("asks for the image component when it is missing", async () => {
    const component = join(app.runtime.home, "models", kInstalledModelFiles[2]);
    rmSync(component);
    try {
      await page.reload();
      await page.getByPlaceholder("输入问题…").waitFor();
      await chooseModel("Qwen3.5 4B");
      await chooseFiles([png()]);
      await expect.poll(errorBanner).toBe("请先在「离线模型」中补全 Qwen3.5 4B 的图片能力");
    } finally {
      writeFileSync(component, "gguf", { mode: 0o600 });
    }
  });
});

/** A stand-in for the desktop shell's bridge: it hands out the runtime's address, answers picks from a queue and records every call. */
async function openInShell(): Promise<Page> {
  await page.close();
  page = await app.browser.context.newPage();
  await page.addInitScript((runtimeUrl) => {
    const state = { calls: [] as [string, unknown][], picks: [] as (() => Promise<unknown>)[] };
    Object.assign(window, { __shell: state });
    (window as unknown as { __VELMO_BRIDGE__: unknown }).__VELMO_BRIDGE__ = {
      invoke(command: string, args?: unknown) {
        state.calls.push([command, args]);
        if (command === "runtime_connection") return Promise.resolve({ base_url: runtimeUrl, token: "" });
        if (command === "pick_local_attachment") return state.picks.shift()?.() ?? Promise.resolve(null);
        if (command === "open_url") return Promise.resolve(null);
        return Promise.reject("未知命令");
      },
    };
  }, app.runtime.url);
  await page.goto(`${app.site.origin}/#/`);
  await page.getByPlaceholder("输入问题…").waitFor();
  return page;
}

/** Queues the shell's answer to the next pick: a file, null, or a failure text, after a delay. */
const queuePick = (answer: { file?: object | null; failure?: string; delayMs?: number }) =>
  page.evaluate((queued) => {
    const shell = (window as unknown as { __shell: { picks: (() => Promise<unknown>)[] } }).__shell;
    shell.picks.push(
      () =>
        new Promise((resolve, reject) =>
          setTimeout(() => (queued.failure ? reject(queued.failure) : resolve(queued.file ?? null)), queued.delayMs ?? 0),
        ),
    );
  }, answer);

const shellCalls = () => page.evaluate(() => (window as unknown as { __shell: { calls: [string, unknown][] } }).__shell.calls);

describe("inside the shell", () => {
  it("picks files with the shell's dialog", async () => {
    await openInShell();
    // Named by its text, which turns to 读取中… while a file is read.
    const attach = page.locator(".composer-attachment-button");

    await queuePick({ file: null });
    await attach.click();
    await expect.poll(async () => (await shellCalls()).filter(([command]) => command === "pick_local_attachment").length).toBe(1);
    expect(await page.locator(".inline-error").count()).toBe(0);
    expect(await pendingNames()).toEqual([]);

    const data = Buffer.from("第一行\n第二行").toString("base64");
    await queuePick({ file: { name: "纪要.txt", media_type: "text/plain", size: 19, data }, delayMs: 400 });
    await attach.click();
    await page.getByRole("status").getByText("正在读取本地文件").waitFor();
    expect(await attach.textContent()).toBe("读取中…");
    await expect.poll(pendingNames).toEqual(["纪要.txt"]);
    await page.getByText("查看内容片段（仅本机，前 12KB）").click();
    expect(await page.locator(".pending-preview pre").textContent()).toBe("第一行\n第二行");

    await queuePick({ failure: "文件不存在或无法读取" });
    await attach.click();
    await expect.poll(errorBanner).toBe("文件不存在或无法读取");

    await queuePick({ file: { name: "坏.txt", mediaType: "text/plain", data: "不是 base64!" } });
    await attach.click();
    await expect.poll(errorBanner).toBe("读取附件失败");
    expect(await pendingNames()).toEqual(["纪要.txt"]);

    // The picked text is sent as the shell supplied it.
    await ask(page, "看看纪要");
    await expect.poll(() => lastAnswer(page)).toBe("好的");
    expect(JSON.stringify(app.engine.requests().at(-1))).toContain("第一行");
  });
});
