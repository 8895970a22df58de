// The real velmo window: the embedded interface and its runtime, the command
// bridge and who may use it, the window's size limits, and the runtime's end
// with the window or with the shell.

import { existsSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  installSystemBrowser,
  interfaceReady,
  invokeBridge,
  parentOf,
  saveWindowScreenshot,
  startDisplay,
  startShell,
  waitFor,
} from "./support/shellApp";
import type { Display, ShellApp } from "./support/shellApp";
import { tempDir } from "../support/processes";

const kModel = "deepseek-r1-8b-q4";
const kModelFile = "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf";

let display: Display;

beforeAll(async () => {
  display = await startDisplay();
});

afterAll(async () => {
  await display?.stop();
});

/** Asks one question from inside the page with the connection the shell hands out. */
function askFromPage(app: ShellApp, question: string): Promise<{ chatId: string; lines: string[] }> {
  return app.session.executeAsync(
    `const [question, model, done] = arguments;
     (async () => {
       const { base_url, token } = await window.__VELMO_BRIDGE__.invoke("runtime_connection");
       const headers = { "Content-Type": "application/json", Authorization: "Bearer " + token };
       const chat = await (await fetch(base_url + "/v1/chats", { method: "POST", headers, body: JSON.stringify({ model }) })).json();
       const answer = await fetch(base_url + "/v1/chats/" + chat.id + "/messages", {
         method: "POST", headers, body: JSON.stringify({ content: question, model, attachments: [] }) });
       done({ chatId: chat.id, lines: (await answer.text()).trim().split("\\n") });
     })().catch((failure) => done({ chatId: "", lines: [String(failure)] }));`,
    question,
    kModel,
  );
}

describe("a running window", () => {
  let app: ShellApp;
  // The fake engine answers from this file while it exists, else "你好".
  const engineFiles = tempDir("velmo-shell-engine-");
  const completionFile = join(engineFiles.path, "completion.json");
  const openedLog = join(engineFiles.path, "opened.log");

  beforeAll(async () => {
    app = await startShell({
      display,
      models: [kModelFile],
      env: { FAKE_ENGINE_COMPLETION_FILE: completionFile },
      prepare: (xdg) => installSystemBrowser(xdg, openedLog),
    });
  });

  afterAll(async () => {
    await app?.close();
    engineFiles.remove();
  });

  it("serves the interface from velmo://localhost with its security policy", async () => {
    await interfaceReady(app);
    expect(await app.session.execute<string>("return location.href")).toBe("velmo://localhost/index.html");
    expect(await app.session.execute<string>("return document.title")).toBe("Velmo · 放心问，只在本机答");
    const probe = await app.session.executeAsync<{ csp: string | null; favicon: string }>(
      `const done = arguments[0];
       Promise.all([fetch("/index.html"), fetch("/favicon.png")]).then(async ([page, favicon]) =>
         done({ csp: page.headers.get("content-security-policy"), favicon: await favicon.text() }));`,
    );
    expect(probe.csp).toBe(
      "default-src 'self'; connect-src 'self' http://127.0.0.1:* ipc:; img-src 'self' asset: data: blob:; " +
        "style-src 'self' 'unsafe-inline'; script-src 'self'",
    );
    // A path without an asset falls back to the page itself.
    expect(probe.favicon).toContain("<title>Velmo · 放心问，只在本机答</title>");
  });

  it("hands the page its runtime's address and token", async () => {
    const connection = await invokeBridge(app.session, "runtime_connection");
    expect(connection.ok).toBe(true);
    const { base_url: baseUrl, token } = connection.value as { base_url: string; token: string };
    expect(baseUrl).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
    expect(token).toMatch(/^vm_[0-9a-f]{64}$/);
    // The runtime was started with that token, on a socket the shell bound
    // for it: no port on its command line for another program to take.
    const [runtimePid] = app.runtimeProcesses();
    expect(readFileSync(`/proc/${runtimePid}/cmdline`, "utf8").split("\0").slice(1, -1)).toEqual([
      "--listen-fd",
      "3",
      "--exit-with-stdin",
    ]);
    expect(readFileSync(`/proc/${runtimePid}/environ`, "utf8").split("\0")).toContain(`VELMO_TOKEN=${token}`);
    expect(readlinkSync(`/proc/${runtimePid}/fd/3`)).toMatch(/^socket:/);
    // The data directory holds the chats: only its owner may enter, though the
    // web view creates folders in it too.
    expect(statSync(app.appHome).mode & 0o777).toBe(0o700);
  });

  it("answers a question typed into the interface, through its runtime and the fake engine", async () => {
    // The composer takes text before the model list has arrived; Enter sends once a model is chosen.
    await waitFor(
      async () =>
        (await app.session.execute<string>(
          "return document.querySelector('#root:not([inert]) .composer-input:not(:disabled)')?.placeholder ?? ''",
        )) === "输入问题…",
      "the live composer with a chosen model",
    );
    const input = await app.session.findElement(".composer-input");
    await app.session.sendKeys(input, "你好吗");
    await app.session.sendKeys(input, "\uE007");
    await waitFor(
      async () =>
        (await app.session.execute<string>(
          "return [...document.querySelectorAll('article.message.assistant .markdown')].map((e) => e.innerText.trim()).join('|')",
        )) === "你好",
      "the answer",
    );
    expect(await app.session.execute<string>("return document.querySelector('article.message.user')?.innerText ?? ''")).toContain("你好吗");
    await saveWindowScreenshot(app.session, "shell-answered-question");
  });

  it("opens a link of an answer with the system, once, and stays on the chat", async () => {
    writeFileSync(completionFile, JSON.stringify({ content: ["请看 [官网](https://example.com/velmo)。"] }));
    try {
      await waitFor(
        async () => (await app.session.execute<string>("return document.querySelector('.composer-input')?.placeholder ?? ''")) === "输入问题…",
        "a chosen model",
      );
      const input = await app.session.findElement(".composer-input");
      await app.session.sendKeys(input, "给个链接");
      await app.session.sendKeys(input, "\uE007");
      const link = "article.message.assistant a[href='https://example.com/velmo']";
      await waitFor(async () => (await app.session.execute<number>(`return document.querySelectorAll("${link}").length`)) > 0, "the link");
      const chatPage = await app.session.execute<string>("return location.href");
      await app.session.click(await app.session.findElement(link));
      await waitFor(() => existsSync(openedLog), "the system to open the link");
      // Time for a second opening, were the page and the shell both to open it.
      await new Promise((settle) => setTimeout(settle, 1000));
      expect(readFileSync(openedLog, "utf8")).toBe("https://example.com/velmo\n");
      expect(await app.session.execute<string>("return location.href")).toBe(chatPage);
    } finally {
      rmSync(completionFile, { force: true });
    }
  });

  it("shows images the page makes itself (object addresses) despite the security policy", async () => {
    const loaded = await app.session.executeAsync<string>(
      `const done = arguments[0];
       const canvas = document.createElement("canvas");
       canvas.width = 3; canvas.height = 2;
       canvas.toBlob((blob) => {
         const image = new Image();
         image.onload = () => done("loaded " + image.naturalWidth + "x" + image.naturalHeight);
         image.onerror = () => done("blocked");
         image.src = URL.createObjectURL(blob);
       });`,
    );
    expect(loaded).toBe("loaded 3x2");
  });

  it("answers the app's commands and refuses others with a clear error", async () => {
    expect(await invokeBridge(app.session, "app_version")).toEqual({ ok: true, value: "0.1.1" });
    const cases: [string, unknown, RegExp][] = [
      ["plugin:dialog|open", {}, /^未知命令：plugin:dialog\|open$/],
      ["spawn", { program: "/bin/sh" }, /^未知命令：spawn$/],
      ["open_url", {}, /参数 url/],
      ["open_url", { url: 7 }, /参数 url/],
      ["open_url", { url: "file:///etc/passwd" }, /只能用系统打开/],
      ["open_url", { url: "javascript:alert(1)" }, /只能用系统打开/],
      ["exit", { code: "soon" }, /参数 code/],
    ];
    for (const [command, args, error] of cases) {
      const answer = await invokeBridge(app.session, command, args);
      expect(answer.ok, command).toBe(false);
      expect(answer.error, command).toMatch(error);
    }
    // Arguments that are not an object never reach a command.
    expect((await invokeBridge(app.session, "app_version", [1])).error).toBe("桌面命令参数必须是对象");
  });

  it("opens at 1180 × 780 and cannot be made smaller than 900 × 620", async () => {
    const initial = await app.session.windowRect();
    expect([initial.width, initial.height]).toEqual([1180, 780]);
    await app.session.setWindowRect(500, 400).catch(() => undefined);
    await waitFor(async () => (await app.session.windowRect()).width !== 1180, "the resize");
    const shrunk = await app.session.windowRect();
    expect([shrunk.width, shrunk.height]).toEqual([900, 620]);
    await app.session.setWindowRect(1300, 900);
    await waitFor(async () => (await app.session.windowRect()).width === 1300, "the resize back");
  });
});

describe("the runtime's end", () => {
  it("closing the window stops the runtime and its engine", async () => {
    const app = await startShell({ display, models: [kModelFile] });
    try {
      await interfaceReady(app);
      expect((await askFromPage(app, "在吗")).lines.at(-1)).toContain('"type":"done"');
      // The runtime and the engine it started for the answer.
      await waitFor(() => app.runtimeProcesses().length >= 2, "the engine");
      await app.session.closeWindow();
      // The shell does not wait for them: both end on their own after the signal.
      await waitFor(() => app.runtimeProcesses().length === 0, "the runtime and engine to end");
    } finally {
      await app.close();
    }
  });

  it("a killed shell's runtime stops by itself", async () => {
    const app = await startShell({ display });
    try {
      await interfaceReady(app);
      const [runtimePid] = app.runtimeProcesses();
      const shellPid = parentOf(runtimePid);
      process.kill(shellPid, "SIGKILL");
      const killedAt = Date.now();
      await waitFor(() => app.runtimeProcesses().length === 0, "the orphaned runtime to end");
      console.log(`runtime ended ${Date.now() - killedAt} ms after the shell was killed`);
    } finally {
      await app.close();
    }
  });
});
