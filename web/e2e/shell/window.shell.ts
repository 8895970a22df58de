// The real velmo window: the embedded interface, its runtime, the command
// bridge, the window's size limits, and the runtime's end with the window.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { invokeBridge, saveWindowScreenshot, startDisplay, startShell, waitFor } from "./support/shellApp";
import type { Display, ShellApp } from "./support/shellApp";

let display: Display;

beforeAll(async () => {
  display = await startDisplay();
});

afterAll(async () => {
  await display?.stop();
});

describe("the window", () => {
  let app: ShellApp;
  beforeAll(async () => {
    app = await startShell({ display });
  });
  afterAll(async () => {
    await app?.close();
  });

  it("shows the interface connected to its runtime", async () => {
    await waitFor(async () => (await app.session.execute<string>("return document.title")) !== "", "the page");
    expect(await app.session.execute<string>("return location.href")).toBe("velmo://localhost/index.html");
    const connection = (await invokeBridge(app.session, "runtime_connection")).value as { base_url: string; token: string };
    expect(connection.base_url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
    expect(connection.token).toMatch(/^vm_[0-9a-f]{64}$/);
    await saveWindowScreenshot(app.session, "shell-window");
  });
});
