// What the browser benchmarks share: the built interface served on a free
// loopback port (with extra pages of a benchmark's own), a velmo-runtime with
// a temporary data directory, Debian's Chromium, and cleaning up after them.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const root = fileURLToPath(new URL("../..", import.meta.url));
export const dist = join(root, "web/dist");
const { chromium } = createRequire(join(root, "web/package.json"))("playwright-core");

/** Cleanups run in order by runCleanups; push what must go last, unshift what must go first. */
export const cleanups = [];

export async function runCleanups() {
  for (const cleanup of cleanups) await Promise.resolve(cleanup()).catch(() => undefined);
}

export function freePort() {
  return new Promise((resolve) => {
    const server = createNetServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function temporaryDir(prefix) {
  const path = mkdtempSync(join(tmpdir(), prefix));
  cleanups.push(() => rmSync(path, { recursive: true, force: true }));
  return path;
}

const kTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

/** Serves web/dist, plus `pages`: a map from path to [content type, body]. */
export function serveSite(pages = {}) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    if (pages[path]) {
      const [type, body] = pages[path];
      return response.writeHead(200, { "Content-Type": type }).end(body);
    }
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) return response.writeHead(404).end();
    response.writeHead(200, { "Content-Type": kTypes[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      cleanups.push(() => server.close());
      resolve(`http://127.0.0.1:${server.address().port}`);
    }),
  );
}

/** Starts the runtime on a free port for pages served from `origin`; `prepare(home)` runs first. */
export async function startRuntime(runtimeBin, origin, { env = {}, prepare = () => undefined } = {}) {
  const home = temporaryDir("velmo-bench-home-");
  prepare(home);
  const port = await freePort();
  const child = spawn(runtimeBin, ["-listen", `127.0.0.1:${port}`, "-home", home], {
    env: { ...process.env, VELMO_TOKEN: "", VELMO_DEV_ORIGIN: origin, ...env },
    stdio: "ignore",
  });
  cleanups.unshift(() => child.kill("SIGTERM"));
  const url = `http://127.0.0.1:${port}`;
  for (let attempt = 0; attempt < 200; attempt++) {
    try {
      if ((await fetch(`${url}/v1/health`)).ok) return url;
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("velmo-runtime did not start");
}

/** Debian's Chromium, headless, without the background traffic the closed network refuses. */
export async function launchChromium() {
  const context = await chromium.launchPersistentContext(temporaryDir("velmo-bench-chromium-"), {
    executablePath: process.env.VELMO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1180, height: 780 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  cleanups.unshift(() => context.close());
  return context;
}
