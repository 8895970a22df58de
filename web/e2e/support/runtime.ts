// The real velmo-runtime on a free loopback port with a temporary data
// directory, accepting the origin the test serves the interface from.

import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, startProcess, tempDir } from "./processes";
import type { Started } from "./processes";

const repoRoot = fileURLToPath(new URL("../../..", import.meta.url));

export function runtimeBinary(): string {
  const candidates = [
    process.env.VELMO_RUNTIME_BIN,
    resolve(repoRoot, "build/release/runtime/velmo-runtime"),
    resolve(repoRoot, "build/asan/runtime/velmo-runtime"),
  ].filter((path): path is string => Boolean(path));
  const found = candidates.find((path) => existsSync(path));
  if (!found) throw new Error(`velmo-runtime is not built (looked at ${candidates.join(", ")})`);
  return found;
}

export interface RuntimeOptions {
  origin: string;
  env?: NodeJS.ProcessEnv;
  /** Called with the data directory before the runtime starts. */
  prepareHome?: (home: string) => void;
}

export interface Runtime {
  url: string;
  home: string;
  request(path: string, init?: RequestInit): Promise<Response>;
  /** Ends the runtime at once, as a crash would, keeping its data directory. */
  kill(): Promise<void>;
  /** Starts it again on the same port with the same data directory. */
  restart(): Promise<void>;
  stop(): Promise<void>;
}

export async function startRuntime(options: RuntimeOptions): Promise<Runtime> {
  const home = tempDir("velmo-e2e-home-");
  options.prepareHome?.(home.path);
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const launch = async () => {
    const launched = startProcess(runtimeBinary(), ["-listen", `127.0.0.1:${port}`, "-home", home.path], {
      VELMO_TOKEN: "",
      VELMO_DEV_ORIGIN: options.origin,
      ...options.env,
    });
    await waitForHealth(url, launched);
    return launched;
  };
  let started: Started = await launch();
  return {
    url,
    home: home.path,
    request: (path, init = {}) =>
      fetch(`${url}${path}`, { ...init, headers: { "Content-Type": "application/json", ...init.headers } }),
    kill: () => started.kill(),
    async restart() {
      started = await launch();
    },
    async stop() {
      await started.stop();
      home.remove();
    },
  };
}

async function waitForHealth(url: string, started: Started): Promise<void> {
  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (started.child.exitCode !== null) throw new Error(`velmo-runtime exited:\n${started.output()}`);
    try {
      if ((await fetch(`${url}/v1/health`)).ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((done) => setTimeout(done, 50));
  }
  await started.stop();
  throw new Error(`velmo-runtime did not answer:\n${started.output()}`);
}

/** Creates a chat through the runtime's interface and gives it a title; returns its id. */
export async function createTitledChat(runtime: Runtime, title: string): Promise<string> {
  const created = await runtime.request("/v1/chats", { method: "POST", body: JSON.stringify({ model: "qwen3-1.7b-q4" }) });
  const { id } = (await created.json()) as { id: string };
  await runtime.request(`/v1/chats/${id}`, { method: "PATCH", body: JSON.stringify({ title }) });
  return id;
}
