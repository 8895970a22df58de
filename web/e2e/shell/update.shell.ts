// Signed updates through the real window: an app at 0.1.1 is offered 0.1.2
// by the update server test double, installs it with progress and restarts
// into it; a signature by another key, a cut download, an old signed release
// offered under a newer version and a 204 leave the app as it was.

import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { basename, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startProcess, tempDir, waitForLine } from "../support/processes";
import type { Started } from "../support/processes";
import { parentOf, saveWindowScreenshot, startDisplay, startShell, waitFor } from "./support/shellApp";
import type { Display, ShellApp } from "./support/shellApp";

const repoRoot = fileURLToPath(new URL("../../..", import.meta.url));
const updateServerScript = resolve(repoRoot, "tools/update-server/update_server.py");
const kArchive = "Velmo_0.1.2_linux-x86_64.tar.gz";
const kOldArchive = "Velmo_0.1.1_linux-x86_64.tar.gz";

let display: Display;
let server: Started;
let serverUrl: string;
const work = tempDir("velmo-update-e2e-");
const files = join(work.path, "files");
const signatures: Record<"release" | "other" | "old", string> = { release: "", other: "", old: "" };
let publicKey = "";

function testBinary(version: string): string {
  const dir = process.env.VELMO_UPDATE_TEST_BIN_DIR;
  if (!dir) throw new Error("VELMO_UPDATE_TEST_BIN_DIR is not set (scripts/test-shell sets it)");
  return join(dir, `velmo-update-test-${version}`);
}

/** The bundle without its engine (the tests use the fake one), with `velmo` of the given version. */
function layBundle(target: string, version: string): string {
  const source = process.env.VELMO_TEST_BUNDLE;
  if (!source) throw new Error("VELMO_TEST_BUNDLE is not set (scripts/test-shell lays the bundle out)");
  cpSync(source, target, { recursive: true, filter: (path) => !path.includes("/resources") });
  cpSync(testBinary(version), join(target, "velmo"));
  return target;
}

function installedVersion(bundle: string): string {
  return execFileSync(join(bundle, "velmo"), ["--version"], { encoding: "utf8" }).trim();
}

async function control(settings: object): Promise<void> {
  await fetch(`${serverUrl}/_control`, { method: "POST", body: JSON.stringify(settings) });
}

async function checksSeen(): Promise<string[]> {
  const paths = (await (await fetch(`${serverUrl}/_requests`)).json()) as string[];
  return paths.filter((path) => path.startsWith("/api/v1/velmo/updater"));
}

function offer(key: "release" | "other" | "old", file = "ok", version = "0.1.2") {
  const archive = key === "old" ? kOldArchive : kArchive;
  return control({
    check: "ok",
    file,
    description: {
      version,
      notes: "",
      pub_date: "2026-07-18T10:40:45Z",
      platforms: { "linux-x86_64": { url: `{{base}}/files/${archive}`, signature: signatures[key] } },
    },
  });
}

/** Packs the bundle of `version` into `archive`. */
function pack(version: string, archive: string): void {
  const bundle = layBundle(join(work.path, `pack-${version}`, "Velmo"), version);
  execFileSync("tar", ["-C", bundle, "-czf", archive, "."]);
}

/** The archive's signature by `key`, with the trusted comment release-bundle writes. */
function sign(archive: string, key: string, version: string): string {
  const signature = join(work.path, `${basename(key)}-${version}.minisig`);
  execFileSync("minisign", ["-S", "-s", key, "-m", archive, "-x", signature, "-t", `Velmo ${version} linux-x86_64`]);
  return readFileSync(signature).toString("base64");
}

async function startInstalledApp(name: string, version = "0.1.1"): Promise<{ app: ShellApp; bundle: string }> {
  const bundle = layBundle(join(work.path, name, "Velmo"), version);
  const app = await startShell({
    display,
    binary: join(bundle, "velmo"),
    env: {
      VELMO_TEST_UPDATE_ENDPOINT: `${serverUrl}/api/v1/velmo/updater?target={{target}}-{{arch}}&current_version={{current_version}}`,
      VELMO_TEST_UPDATE_PUBLIC_KEY: publicKey,
    },
  });
  return { app, bundle };
}

function dialogText(app: ShellApp): Promise<string | null> {
  return app.session.execute<string | null>("return document.querySelector('.update-modal')?.innerText ?? null");
}

function clickButton(app: ShellApp, label: string): Promise<void> {
  return app.session.execute(
    "[...document.querySelectorAll('.update-modal button')].find((b) => b.textContent === arguments[0]).click()",
    label,
  );
}

beforeAll(async () => {
  display = await startDisplay();
  mkdirSync(files);
  const keys = join(work.path, "keys");
  mkdirSync(keys);
  for (const name of ["release", "other"]) {
    execFileSync("minisign", ["-G", "-W", "-p", join(keys, `${name}.pub`), "-s", join(keys, `${name}.key`)]);
  }
  publicKey = readFileSync(join(keys, "release.pub")).toString("base64");

  pack("0.1.2", join(files, kArchive));
  signatures.release = sign(join(files, kArchive), join(keys, "release.key"), "0.1.2");
  signatures.other = sign(join(files, kArchive), join(keys, "other.key"), "0.1.2");
  pack("0.1.1", join(files, kOldArchive));
  signatures.old = sign(join(files, kOldArchive), join(keys, "release.key"), "0.1.1");

  server = startProcess("python3", [updateServerScript, "--root", files, "--port", "0"], {});
  const [, port] = await waitForLine(server, /listening on (\d+)/);
  serverUrl = `http://127.0.0.1:${port}`;
});

afterAll(async () => {
  await server?.stop();
  await display?.stop();
  work.remove();
});

describe("updates", () => {
  it("installs 0.1.2 with progress and restarts into it after the old runtime stopped", async () => {
    await offer("release", "slow");
    const { app, bundle } = await startInstalledApp("good");
    try {
      await waitFor(async () => (await dialogText(app)) !== null, "the update dialog", 60_000);
      expect(await dialogText(app)).toContain("Velmo 0.1.2 已就绪");
      expect((await checksSeen()).at(-1)).toBe("/api/v1/velmo/updater?target=linux-x86_64&current_version=0.1.1");
      await saveWindowScreenshot(app.session, "update-offered");
      const [oldRuntime] = app.runtimeProcesses();

      await clickButton(app, "更新并重启");
      const percents = new Set<number>();
      await waitFor(async () => {
        const text = await dialogText(app).catch(() => null);
        const match = text?.match(/正在下载并校验… (\d+)%/);
        if (match) percents.add(Number(match[1]));
        if (percents.size === 2) await saveWindowScreenshot(app.session, "update-progress").catch(() => undefined);
        return app.output().includes("[velmo] start version=0.1.2");
      }, "the restart into 0.1.2", 60_000);
      expect([...percents].some((percent) => percent > 0 && percent < 100)).toBe(true);
      expect(installedVersion(bundle)).toBe("Velmo 0.1.2");

      // The old runtime ended before the new shell started its own.
      const output = app.output();
      expect(output.indexOf("[velmo-runtime] terminated=")).toBeGreaterThan(-1);
      expect(output.indexOf("[velmo-runtime] terminated=")).toBeLessThan(output.indexOf("[velmo] start version=0.1.2"));
      await waitFor(() => app.runtimeProcesses().some((pid) => pid !== oldRuntime), "the new runtime");
      expect(app.runtimeProcesses()).not.toContain(oldRuntime);
      expect(readdirSync(join(bundle, ".."))).toEqual(["Velmo"]);

      // The new instance runs outside the driver's session: end it like a user would.
      const [newRuntime] = app.runtimeProcesses();
      process.kill(parentOf(newRuntime), "SIGTERM");
    } finally {
      await app.close();
    }
  });

  // The last one replays the genuine, signed 0.1.1 release to an app at 0.1.2
  // as "0.1.3": only the unsigned description names 0.1.3.
  const refusals: {
    name: string;
    key: "release" | "other" | "old";
    file: string;
    running: string;
    offered: string;
    error: RegExp | string;
  }[] = [
    {
      name: "an archive signed with another key",
      key: "other",
      file: "ok",
      running: "0.1.1",
      offered: "0.1.2",
      error: /不是用本程序的更新密钥签名的/,
    },
    { name: "a download cut short", key: "release", file: "truncated", running: "0.1.1", offered: "0.1.2", error: /下载更新包失败/ },
    {
      name: "an older signed release offered under a newer version",
      key: "old",
      file: "ok",
      running: "0.1.2",
      offered: "0.1.3",
      error: "更新包签名中的版本与更新描述不符，已拒绝安装（签名：Velmo 0.1.1 linux-x86_64；描述：Velmo 0.1.3 linux-x86_64）",
    },
  ];
  for (const { name, key, file, running, offered, error } of refusals) {
    it(`refuses ${name} and stays at ${running}`, async () => {
      await offer(key, file, offered);
      const { app, bundle } = await startInstalledApp(name.replaceAll(" ", "-"), running);
      try {
        await waitFor(async () => (await dialogText(app)) !== null, "the update dialog", 60_000);
        expect(await dialogText(app)).toContain(`Velmo ${offered} 已就绪`);
        await clickButton(app, "更新并重启");
        await waitFor(async () => (await dialogText(app))?.includes("重试") ?? false, "the failure", 60_000);
        expect(await dialogText(app)).toMatch(error);
        await saveWindowScreenshot(app.session, `update-refused-${key}-${file}`);
        expect(installedVersion(bundle)).toBe(`Velmo ${running}`);
        expect(readdirSync(join(bundle, ".."))).toEqual(["Velmo"]);
        // Started once: no restart into anything.
        expect(app.output().split("[velmo] start version=")).toHaveLength(2);
      } finally {
        await app.close();
        rmSync(join(bundle, ".."), { recursive: true, force: true });
      }
    });
  }

  it("shows no prompt when the service has no update", async () => {
    await control({ check: "none" });
    const before = (await checksSeen()).length;
    const { app } = await startInstalledApp("none");
    try {
      await waitFor(async () => (await checksSeen()).length > before, "the update check", 60_000);
      // The answer is in; give the page a moment in which a dialog would open.
      const deadline = Date.now() + 1_500;
      while (Date.now() < deadline) {
        expect(await dialogText(app)).toBeNull();
        await new Promise((done) => setTimeout(done, 100));
      }
    } finally {
      await app.close();
    }
  });
});
