// The window shows only the app: navigations to other places, whether a
// script, a form or a dropped link or file starts them, are refused in the
// real window; nothing is fetched from elsewhere and nothing is handed to the
// system's browser. The page stays the app, bridge included. A mail link
// reaches the mail client without attachment parameters.

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import type { Server } from "node:http";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { tempDir } from "../support/processes";
import { installSystemBrowser, interfaceReady, invokeBridge, startDisplay, startShell, waitFor } from "./support/shellApp";
import type { Display, ShellApp } from "./support/shellApp";

const repoRoot = fileURLToPath(new URL("../../..", import.meta.url));
const kRefused = "[velmo] refused a navigation away from the app";

function dragSourceBinary(): string {
  const candidates = [
    process.env.VELMO_DRAG_SOURCE_BIN,
    resolve(repoRoot, "build/release/tools/drag-source/velmo-drag-source"),
    resolve(repoRoot, "build/asan/tools/drag-source/velmo-drag-source"),
  ].filter((path): path is string => Boolean(path));
  const found = candidates.find((path) => existsSync(path));
  if (!found) throw new Error(`velmo-drag-source is not built (looked at ${candidates.join(", ")})`);
  return found;
}

let display: Display;
let app: ShellApp;
let foreignSite: Server;
let foreignUrl: string;
const foreignRequests: string[] = [];
const work = tempDir("velmo-navigation-e2e-");
const openedLog = join(work.path, "opened.log");

beforeAll(async () => {
  foreignSite = createServer((request, response) => {
    foreignRequests.push(`${request.method} ${request.url}`);
    response.end("<!doctype html><title>foreign</title><form><input name=password></form>");
  });
  await new Promise<void>((done) => foreignSite.listen(0, "127.0.0.1", done));
  const address = foreignSite.address();
  foreignUrl = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  display = await startDisplay();
  app = await startShell({ display, prepare: (xdg) => installSystemBrowser(xdg, openedLog) });
  await interfaceReady(app);
});

afterAll(async () => {
  await app?.close();
  await display?.stop();
  foreignSite?.close();
  work.remove();
});

function refusals(): number {
  return app.output().split("\n").filter((line) => line.includes(kRefused)).length;
}

/**
 * Runs `attempt`, waits for the shell to refuse the navigation it starts, and
 * checks that nothing left the app. An attempt that starts no navigation at
 * all is made again, up to `attempts` times.
 */
async function expectRefused(what: string, attempt: () => Promise<unknown>, attempts = 1): Promise<void> {
  const before = refusals();
  for (let tried = 1; ; ++tried) {
    await attempt();
    const last = tried >= attempts;
    const refused = await waitFor(() => refusals() > before, `the refusal of ${what}`, last ? 30_000 : 5_000).then(
      () => true,
      (failure) => (last ? Promise.reject(failure) : false),
    );
    if (refused) break;
  }
  expect(await app.session.execute<string>("return location.href")).toMatch(/^velmo:\/\/localhost\/index\.html/);
  expect(await app.session.execute<string>("return document.title")).toBe("Velmo · 放心问，只在本机答");
  expect(foreignRequests).toEqual([]);
  expect(existsSync(openedLog)).toBe(false);
}

/** Drops `uri` on the middle of the window from another program, as a user drags from a file manager. */
async function dropOnWindow(uri: string): Promise<void> {
  const rect = await app.session.windowRect();
  const { stdout } = await promisify(execFile)(
    dragSourceBinary(),
    [uri, String(Math.round(rect.x + rect.width / 2)), String(Math.round(rect.y + rect.height / 2))],
    { env: { ...process.env, DISPLAY: display.name, ASAN_OPTIONS: "detect_leaks=0" } },
  );
  expect(stdout.trim()).toBe("dropped");
}

describe("the window keeps to the app", () => {
  it("refuses a script's navigation to another site", async () => {
    await expectRefused("a script", () => app.session.execute("location.href = arguments[0]", `${foreignUrl}/script`));
    await expectRefused("a replacement", () => app.session.execute("location.replace(arguments[0])", `${foreignUrl}/replace`));
  });

  it("refuses a form sent to another site", async () => {
    await expectRefused("a form", () =>
      app.session.execute(
        `const form = document.createElement("form");
         form.method = "POST";
         form.action = arguments[0];
         form.innerHTML = "<input name=secret value=1>";
         document.body.append(form);
         form.submit();`,
        `${foreignUrl}/form`,
      ),
    );
  });

  // WebKit under Xvfb now and then takes a drop without acting on it at all
  // (it asks for no navigation); such a drop is made again.
  it("does not show a dropped link or file", async () => {
    await expectRefused("a dropped link", () => dropOnWindow(`${foreignUrl}/dropped`), 3);
    const notes = join(work.path, "notes.txt");
    writeFileSync(notes, "这不是界面");
    await expectRefused("a dropped file", () => dropOnWindow(pathToFileURL(notes).href), 3);
  });

  it("still is the app, with its bridge", async () => {
    const connection = await invokeBridge(app.session, "runtime_connection");
    expect(connection.ok).toBe(true);
    expect(foreignRequests).toEqual([]);
  });

  // A mail client attaches the files that attach= names.
  it("hands a mail link to the mail client without its attachments", async () => {
    const opened = await invokeBridge(app.session, "open_url", {
      url: "mailto:a@example.org?subject=hi&attach=/etc/passwd&Attachment=file:///home/u/.ssh/id_rsa",
    });
    expect(opened.ok).toBe(true);
    await waitFor(() => existsSync(openedLog), "the mail client");
    expect(readFileSync(openedLog, "utf8")).toBe("mailto:a@example.org?subject=hi\n");
  });
});
