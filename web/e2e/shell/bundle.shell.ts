// The application bundle runs from wherever it is copied: the shell finds the
// runtime beside itself and the engine in its resources, and clears what an
// interrupted update left beside it.

import { cpSync, existsSync, mkdirSync, readlinkSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { tempDir } from "../support/processes";
import { invokeBridge, startDisplay, startShell, waitFor } from "./support/shellApp";
import type { Display } from "./support/shellApp";

let display: Display;
const copies = tempDir("velmo-bundle-copy-");

beforeAll(async () => {
  display = await startDisplay();
});

afterAll(async () => {
  await display?.stop();
  copies.remove();
});

it("starts from a copy in another directory with its own runtime and engine, clearing an interrupted update", async () => {
  const source = process.env.VELMO_TEST_BUNDLE;
  if (!source) throw new Error("VELMO_TEST_BUNDLE is not set (scripts/test-shell lays the bundle out)");
  const bundle = join(copies.path, "别处 的 Velmo");
  cpSync(source, bundle, { recursive: true, verbatimSymlinks: true });
  // A staging folder of an update cut off before its swap.
  const leftover = join(copies.path, ".别处 的 Velmo.update-staging-1");
  mkdirSync(leftover);
  writeFileSync(join(leftover, "velmo"), "half written");

  const app = await startShell({ display, binary: join(bundle, "velmo") });
  try {
    const connection = await invokeBridge(app.session, "runtime_connection");
    expect(connection.ok).toBe(true);
    await waitFor(() => !existsSync(leftover), "the interrupted update's folder to be removed");
    await waitFor(() => app.runtimeProcesses().length === 1, "the runtime");
    const [runtimePid] = app.runtimeProcesses();
    expect(readlinkSync(`/proc/${runtimePid}/exe`)).toBe(join(bundle, "velmo-runtime"));
    const env = readFileSync(`/proc/${runtimePid}/environ`, "utf8").split("\0");
    expect(env).toContain(`VELMO_LLAMA_SERVER=${join(bundle, "resources/engine/llama-server")}`);
    // The interface reached that runtime: the model list is shown, no error.
    await waitFor(
      async () => (await app.session.execute<string>("return document.body.innerText")).includes("选择一个离线模型"),
      "the interface to list the models",
    );
  } finally {
    await app.close();
  }
});
