// What the models tests run against: the built interface, the model mirror
// with small generated files, the real runtime fetching from that mirror, and
// Chromium. Stopped in the reverse order.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "./browser";
import type { Browser } from "./browser";
import { startMirror } from "./mirror";
import type { Mirror } from "./mirror";
import { startRuntime } from "./runtime";
import type { Runtime } from "./runtime";
import { serveDist } from "./staticServer";
import type { StaticSite } from "./staticServer";

export interface MirroredStack {
  site: StaticSite;
  mirror: Mirror;
  runtime: Runtime;
  browser: Browser;
  stop(): Promise<void>;
}

export async function startMirroredStack(
  sizes: Parameters<typeof startMirror>[0],
  prepareHome?: (home: string) => void,
): Promise<MirroredStack> {
  const site = await serveDist();
  const mirror = await startMirror(sizes);
  const runtime = await startRuntime({
    origin: site.origin,
    env: { VELMO_MODEL_MIRROR: mirror.url, VELMO_TEST_CATALOG: mirror.catalogFile },
    prepareHome,
  });
  const browser = await launchBrowser();
  return {
    site,
    mirror,
    runtime,
    browser,
    async stop() {
      await browser.close();
      await runtime.stop();
      await mirror.stop();
      await site.close();
    },
  };
}

/** Puts stand-in model files into a data directory: the runtime counts a model as installed when its file is there. */
export function placeModelFiles(home: string, files: string[]): void {
  mkdirSync(join(home, "models"), { recursive: true, mode: 0o700 });
  for (const file of files) writeFileSync(join(home, "models", file), "weights", { mode: 0o600 });
}
