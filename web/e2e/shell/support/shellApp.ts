// The real velmo window under Xvfb, driven through WebKitWebDriver, with its
// own temporary data directories and the fake engine as llama-server. The
// shell starts its runtime itself, as it does for a user.

import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { spawn } from "node:child_process";
import { freePort, startProcess, tempDir } from "../../support/processes";
import type { Started } from "../../support/processes";
import { newSession } from "./webdriver";
import type { Session } from "./webdriver";

const repoRoot = fileURLToPath(new URL("../../../..", import.meta.url));
export const kFakeEngine = resolve(repoRoot, "tools/fake-engine/fake_engine.py");
export const kAppIdentifier = "app.velmo.desktop";
const screenshotDir = resolve(repoRoot, "web/test-results/screenshots");

/** For a sanitized build of velmo. */
export const kSanitizerEnv = { ASAN_OPTIONS: "detect_leaks=0" };

export function shellBinary(): string {
  const candidates = [
    process.env.VELMO_SHELL_BIN,
    resolve(repoRoot, "build/release/shell/velmo"),
    resolve(repoRoot, "build/asan/shell/velmo"),
  ].filter((path): path is string => Boolean(path));
  const found = candidates.find((path) => existsSync(path));
  if (!found) throw new Error(`velmo is not built (looked at ${candidates.join(", ")})`);
  return found;
}

export interface Display {
  name: string;
  stop(): Promise<void>;
}

/** A virtual X display; Xvfb picks a free display number and tells it on fd 3. */
export function startDisplay(): Promise<Display> {
  return new Promise((resolveDisplay, reject) => {
    const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let text = "";
    child.stdio[3]?.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      if (!text.includes("\n")) return;
      resolveDisplay({
        name: `:${text.trim()}`,
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once("exit", () => done());
            child.kill("SIGTERM");
          }),
      });
    });
    child.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

export interface ShellOptions {
  display: Display;
  /** Model files to place in the data directory before start (installed models). */
  models?: string[];
  env?: NodeJS.ProcessEnv;
  binary?: string;
  /** Called with the app's XDG data and configuration folders before it starts. */
  prepare?: (xdg: { data: string; config: string }) => void;
}

export interface ShellApp {
  session: Session;
  /** The data directory the shell hands to its runtime. */
  appHome: string;
  driver: Started;
  output(): string;
  /** Processes that carry this app's data directory: the runtime and its engine. */
  runtimeProcesses(): number[];
  close(): Promise<void>;
}

export async function startShell(options: ShellOptions): Promise<ShellApp> {
  const dirs = tempDir("velmo-shell-e2e-");
  const dataHome = join(dirs.path, "data");
  const appHome = join(dataHome, kAppIdentifier);
  if (options.models?.length) {
    mkdirSync(join(appHome, "models"), { recursive: true });
    for (const file of options.models) writeFileSync(join(appHome, "models", file), "gguf");
  }
  options.prepare?.({ data: dataHome, config: join(dirs.path, "config") });
  const port = await freePort();
  const driver = startProcess("WebKitWebDriver", [`--port=${port}`], {
    DISPLAY: options.display.name,
    XDG_DATA_HOME: dataHome,
    XDG_CACHE_HOME: join(dirs.path, "cache"),
    XDG_CONFIG_HOME: join(dirs.path, "config"),
    WEBKIT_DISABLE_DMABUF_RENDERER: "1",
    ...kSanitizerEnv,
    VELMO_LLAMA_SERVER: kFakeEngine,
    ...options.env,
  });
  const driverUrl = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${driverUrl}/status`).catch(() => null))?.ok === true, "WebKitWebDriver");
  const session = await newSession(driverUrl, options.binary ?? shellBinary(), ["--automation"]);
  return {
    session,
    appHome,
    driver,
    output: driver.output,
    runtimeProcesses: () => processesWithEnv(`VELMO_HOME=${appHome}`),
    async close() {
      await session.end();
      await driver.stop();
      await waitFor(async () => processesWithEnv(`XDG_DATA_HOME=${dataHome}`).length === 0, "the app's processes to end");
      dirs.remove();
      // The driver passes the shell's output on; a sanitizer report there is
      // a failure even when every check passed.
      const report = driver.output().match(/.*(AddressSanitizer|LeakSanitizer|runtime error:).*/);
      if (report) throw new Error(`sanitizer report from the shell:\n${driver.output()}`);
    },
  };
}

/**
 * Makes a stand-in the system's handler of http, https and mailto links for
 * an app started with these XDG folders: it writes each address it is given
 * to `log`.
 */
export function installSystemBrowser(xdg: { data: string; config: string }, log: string) {
  const applications = join(xdg.data, "applications");
  mkdirSync(applications, { recursive: true });
  const program = join(xdg.data, "system-browser");
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  writeFileSync(
    join(applications, "velmo-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Browser\nExec=${program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n`,
  );
  mkdirSync(xdg.config, { recursive: true });
  writeFileSync(
    join(xdg.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=velmo-test-browser.desktop\n" +
      "x-scheme-handler/https=velmo-test-browser.desktop\nx-scheme-handler/mailto=velmo-test-browser.desktop\n",
  );
}

/** Process ids whose environment holds the exact entry. */
export function processesWithEnv(entry: string): number[] {
  const found: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, "utf8").split("\0").includes(entry)) found.push(Number(name));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return found;
}

export function parentOf(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

export async function waitFor(check: () => Promise<boolean> | boolean, what: string, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/**
 * Waits for the interface to be live: the start screen is in the page from
 * its first byte, inert until the interface's script has taken it over.
 */
export function interfaceReady(app: ShellApp): Promise<void> {
  return waitFor(
    async () => (await app.session.execute<number>("return document.querySelectorAll('#root:not([inert]) .sidebar').length")) > 0,
    "the interface",
  );
}

export async function saveWindowScreenshot(session: Session, name: string): Promise<string> {
  mkdirSync(screenshotDir, { recursive: true });
  // WebKit takes the screenshot at the view's next rendering update, which a
  // page at rest under Xvfb never has: keep one invisible pixel changing
  // until the picture is taken.
  await session.execute(
    `const dot = document.createElement("div");
     dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";
     document.body.append(dot);
     let step = 0;
     const timer = setInterval(() => {
       dot.style.opacity = step++ % 2 ? "0" : "0.01";
       if (step > 400) { clearInterval(timer); dot.remove(); }
     }, 25);`,
  );
  const path = join(screenshotDir, `${name}.png`);
  writeFileSync(path, await session.screenshot());
  return path;
}

/** Calls the command bridge from the page and returns {ok, value} or {ok: false, error}. */
export function invokeBridge(
  session: Session,
  command: string,
  args?: unknown,
): Promise<{ ok: boolean; value?: unknown; error?: string }> {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const bridge = window.__VELMO_BRIDGE__;
     if (!bridge) return done({ ok: false, error: "no bridge" });
     bridge.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (failure) => done({ ok: false, error: String(failure && failure.message) }));`,
    command,
    args,
  );
}
