// The real velmo window and its runtime over their life: a runtime that dies
// comes back and the page finds it by itself; one that cannot start says why
// and starts again when asked; a second start of the app leaves one window
// and one runtime; another local user racing for the runtime's port gets
// nothing.

import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startProcess } from "../support/processes";
import {
  invokeBridge,
  kFakeEngine,
  kSanitizerEnv,
  processesWithEnv,
  saveWindowScreenshot,
  shellBinary,
  startDisplay,
  startShell,
  waitFor,
} from "./support/shellApp";
import type { Display, ShellApp } from "./support/shellApp";

const kModelFile = "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf";
const kNotSent = "本地服务暂时无法连接，问题未发送；连接恢复后请重新发送";
const kReconnecting = "本地服务连接中断，正在自动重新连接…";
const kRacer = fileURLToPath(new URL("./support/port_racer.py", import.meta.url));

let display: Display;

beforeAll(async () => {
  display = await startDisplay();
});

afterAll(async () => {
  await display?.stop();
});

const page = {
  count: (app: ShellApp, selector: string) =>
    app.session.execute<number>(`return document.querySelectorAll(${JSON.stringify(selector)}).length`),
  text: (app: ShellApp, selector: string) =>
    app.session.execute<string>(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? ""`),
  userTexts: (app: ShellApp) =>
    app.session.execute<string[]>("return [...document.querySelectorAll('.user-text')].map((e) => e.textContent)"),
  answers: (app: ShellApp) =>
    app.session.execute<string[]>(
      "return [...document.querySelectorAll('article.message.assistant .markdown')].map((e) => e.innerText.trim())",
    ),
  composerValue: (app: ShellApp) =>
    app.session.execute<string>("return document.querySelector('.composer-input')?.value ?? ''"),
};

async function composerReady(app: ShellApp): Promise<void> {
  await waitFor(
    async () =>
      (await app.session.execute<string>(
        "return document.querySelector('.composer-input:not(:disabled)')?.placeholder ?? ''",
      )) === "输入问题…",
    "the composer with a chosen model",
  );
}

async function ask(app: ShellApp, question: string): Promise<void> {
  const input = await app.session.findElement(".composer-input");
  await app.session.sendKeys(input, question);
  await app.session.sendKeys(input, "\uE007");
}

function programOf(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
  } catch {
    return "";
  }
}

/** The velmo-runtime process of this app (not its engine). */
function runtimePids(app: ShellApp): number[] {
  return app.runtimeProcesses().filter((pid) => programOf(pid).endsWith("/velmo-runtime"));
}

/** Neither ended nor a zombie waiting for its new parent. */
function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    return stat[stat.lastIndexOf(")") + 2] !== "Z";
  } catch {
    return false;
  }
}

async function connection(app: ShellApp): Promise<{ base_url: string; token: string }> {
  const answer = await invokeBridge(app.session, "runtime_connection");
  expect(answer.ok, answer.error).toBe(true);
  return answer.value as { base_url: string; token: string };
}

describe("a runtime that dies", () => {
  it("is started again; the page reconnects, a question typed meanwhile is not shown as sent, 重试 works", async () => {
    const app = await startShell({ display, models: [kModelFile] });
    try {
      await composerReady(app);
      await ask(app, "你好吗");
      await waitFor(async () => (await page.answers(app)).join("|") === "你好", "the first answer");
      const before = await connection(app);
      const [runtime] = runtimePids(app);
      const engines = app.runtimeProcesses().filter((pid) => pid !== runtime);
      expect(engines.length).toBe(1);

      process.kill(runtime, "SIGKILL");
      // Its engine goes with it.
      await waitFor(() => !alive(engines[0]), "the engine to end with its runtime", 10_000);

      await ask(app, "还在吗");
      await waitFor(async () => (await page.text(app, ".inline-error")) === kNotSent, "the not-sent message");
      expect(await page.userTexts(app)).toEqual(["你好吗"]);
      expect(await page.composerValue(app)).toBe("还在吗");
      await saveWindowScreenshot(app.session, "shell-runtime-died-question-not-sent");

      // The notice offers to try again; trying reaches the runtime started anew.
      await waitFor(async () => (await page.count(app, ".composer-zone .connection-retry")) === 1, "the retry button");
      expect(await page.text(app, ".composer-zone .connection-notice p")).toBe(kReconnecting);
      await app.session.click(await app.session.findElement(".composer-zone .connection-retry"));
      await waitFor(async () => (await page.count(app, ".connection-notice")) === 0, "the page to reconnect", 30_000);

      const after = await connection(app);
      expect(after.base_url).not.toBe(before.base_url);
      expect(after.token).not.toBe(before.token);
      expect(runtimePids(app)).not.toContain(runtime);
      expect(runtimePids(app).length).toBe(1);

      // The question is still in the composer: sent now, it is answered.
      await app.session.sendKeys(await app.session.findElement(".composer-input"), "\uE007");
      // Waited for as text: an answer that has just finished draws its text a frame later.
      await waitFor(async () => (await page.answers(app)).join("|") === "你好|你好", "the second answer");
      expect(await page.userTexts(app)).toEqual(["你好吗", "还在吗"]);
      await saveWindowScreenshot(app.session, "shell-runtime-back");
    } finally {
      await app.close();
    }
  });

  it("one that cannot start says why, and starts again when asked once the cause is gone", async () => {
    let chatsFile = "";
    const app = await startShell({
      display,
      prepare: (xdg) => {
        mkdirSync(join(xdg.data, "app.velmo.desktop"), { recursive: true });
        chatsFile = join(xdg.data, "app.velmo.desktop", "chats.json");
        writeFileSync(chatsFile, "{不是会话");
      },
    });
    try {
      const notice = ".sidebar .connection-notice p";
      await waitFor(async () => (await page.text(app, notice)).startsWith("本地运行时多次启动失败"), "the reason", 60_000);
      expect(await page.text(app, notice)).toContain("读取会话失败");
      expect(runtimePids(app)).toEqual([]);
      await saveWindowScreenshot(app.session, "shell-runtime-cannot-start");

      writeFileSync(chatsFile, "{}");
      await app.session.click(await app.session.findElement(".sidebar .connection-retry"));
      await waitFor(async () => (await page.count(app, ".connection-notice")) === 0, "the runtime", 30_000);
      expect(await page.text(app, ".conversation-empty")).toBe("还没有会话");
      expect(runtimePids(app).length).toBe(1);
    } finally {
      await app.close();
    }
  });
});

describe("a second start of the app", () => {
  it("leaves one window and one runtime, and nothing is lost", async () => {
    const app = await startShell({ display, models: [kModelFile] });
    try {
      await composerReady(app);
      await ask(app, "第一问");
      await waitFor(async () => (await page.answers(app)).length === 1, "the first answer");
      const [runtime] = runtimePids(app);
      const env = readFileSync(`/proc/${runtime}/environ`, "utf8").split("\0");
      const xdg = (name: string) => env.find((entry) => entry.startsWith(`${name}=`))?.slice(name.length + 1);
      const dataHome = resolve(app.appHome, "..");

      const second = startProcess(shellBinary(), [], {
        DISPLAY: display.name,
        XDG_DATA_HOME: dataHome,
        XDG_CONFIG_HOME: xdg("XDG_CONFIG_HOME"),
        XDG_CACHE_HOME: xdg("XDG_CACHE_HOME"),
        VELMO_LLAMA_SERVER: kFakeEngine,
        ...kSanitizerEnv,
      });
      await waitFor(() => second.child.exitCode !== null, "the second start to end", 20_000);
      expect(second.child.exitCode, second.output()).toBe(0);
      expect(second.output()).toContain("Velmo 已在运行，已切换到它的窗口");
      expect(runtimePids(app)).toEqual([runtime]);
      const shells = processesWithEnv(`XDG_DATA_HOME=${dataHome}`).filter((pid) => programOf(pid).endsWith("/velmo"));
      expect(shells.length).toBe(1);

      await ask(app, "第二问");
      await waitFor(async () => (await page.answers(app)).length === 2, "the second answer");
      const stored = JSON.parse(readFileSync(join(app.appHome, "chats.json"), "utf8")) as Record<
        string,
        { messages: { content: string }[] }
      >;
      const contents = Object.values(stored).flatMap((chat) => chat.messages.map((message) => message.content));
      expect(contents).toEqual(["第一问", "你好", "第二问", "你好"]);
    } finally {
      await app.close();
    }
  });
});

describe("another local user", () => {
  it("racing for the runtime's port gets neither the port nor anything sent to it", async () => {
    // Played by `nobody` where the test may switch users, else by this user:
    // binding a free port on 127.0.0.1 needs no right either has more of.
    const asNobody = process.getuid?.() === 0;
    // The system's Python: one under this user's home is not the other user's.
    const target = join(dirname(shellBinary()), "velmo-runtime");
    const racer = asNobody
      ? spawn("setpriv", ["--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", kRacer, target])
      : spawn("python3", [kRacer, target]);
    let heard = "";
    racer.stdout.on("data", (chunk) => (heard += chunk));
    racer.stderr.on("data", (chunk) => (heard += chunk));
    try {
      await waitFor(() => heard.includes('"watching"'), `the racer: ${heard}`);
      const app = await startShell({
        display,
        models: [kModelFile],
        // A data directory that takes the runtime a while to open: the time
        // an address given on the command line would stay free for the racer.
        prepare: (xdg) => writeFileSync(join(xdg.data, "app.velmo.desktop", "chats.json"), bigChats()),
      });
      try {
        const ready = await composerReady(app).then(
          () => true,
          () => false,
        );
        expect(heard).not.toContain('"bound"');
        expect(ready).toBe(true);
        await ask(app, "只给我");
        await waitFor(async () => (await page.answers(app)).includes("你好"), "the answer");
        const [runtime] = runtimePids(app);
        expect(readFileSync(`/proc/${runtime}/cmdline`, "utf8").split("\0").slice(1, 4)).toEqual([
          "--listen-fd",
          "3",
          "--exit-with-stdin",
        ]);
        expect(statSync(app.appHome).mode & 0o777).toBe(0o700);
      } finally {
        await app.close();
      }
      expect(heard).not.toContain('"bound"');
      expect(heard).not.toContain("vm_");
    } finally {
      racer.kill("SIGKILL");
    }
  });
});

/** About 40 MB of chats in the runtime's file format. */
function bigChats(): string {
  const chats: Record<string, unknown> = {};
  const answer = "这是一段很长的回答。".repeat(2000);
  for (let i = 0; i < 700; i++) {
    const id = i.toString(16).padStart(24, "0");
    chats[id] = {
      id,
      title: `会话 ${i}`,
      model: "deepseek-r1-8b-q4",
      created_at: "2024-05-01T00:00:00Z",
      updated_at: "2024-05-01T00:00:00Z",
      messages: [
        { id: `${id.slice(0, 23)}a`, role: "user", content: "问题", created_at: "2024-05-01T00:00:00Z" },
        { id: `${id.slice(0, 23)}b`, role: "assistant", content: answer, model: "deepseek-r1-8b-q4", created_at: "2024-05-01T00:00:01Z" },
      ],
    };
  }
  return JSON.stringify(chats);
}
