// Build step: draws the start screen into the page document, so that the
// window shows the interface as soon as the page is parsed, before the script
// has been read (src/main.tsx then takes the markup over).
//
// When the client build writes index.html, the interface is built once more
// for Node (src/prerender.tsx, into a temporary folder under node_modules,
// where Node finds the packages it imports; asset addresses come
// out the same as the client's, both being content-hashed under the same
// base), run, and its markup put into the root element, marked inert until
// the script has taken it over. A render that fails fails the build.

import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { build } from "vite";
import type { Plugin, ResolvedConfig, Rolldown } from "vite";

const kEntry = "src/prerender.tsx";
const kEmptyRoot = '<div id="root"></div>';

export function prerenderStartScreen(): Plugin {
  let config: ResolvedConfig;
  return {
    name: "velmo:prerender-start-screen",
    apply: "build",
    configResolved(resolved) {
      config = resolved;
    },
    transformIndexHtml: {
      order: "post",
      async handler(html) {
        // The Node build loads this same configuration: it must not recurse.
        if (config.build.ssr) return html;
        return withStartScreen(html, await renderStartScreen(config));
      },
    },
  };
}

/** The page with `markup` in its (empty) root element, which is made inert. */
export function withStartScreen(html: string, markup: string): string {
  const at = html.indexOf(kEmptyRoot);
  if (at < 0 || html.indexOf(kEmptyRoot, at + 1) >= 0) {
    throw new Error(`index.html must hold exactly one ${kEmptyRoot}`);
  }
  return html.slice(0, at) + `<div id="root" inert>${markup}</div>` + html.slice(at + kEmptyRoot.length);
}

async function renderStartScreen(config: ResolvedConfig): Promise<string> {
  const cache = join(config.root, "node_modules", ".cache");
  mkdirSync(cache, { recursive: true });
  const outDir = mkdtempSync(join(cache, "velmo-prerender-"));
  try {
    const output = (await build({
      configFile: config.configFile,
      root: config.root,
      mode: config.mode,
      logLevel: "warn",
      build: { ssr: kEntry, outDir, emptyOutDir: true, minify: false, sourcemap: false },
    })) as Rolldown.RolldownOutput;
    const entry = output.output.find((item) => item.type === "chunk" && item.isEntry);
    if (!entry) throw new Error(`the start screen's build of ${kEntry} has no entry`);
    const module = (await import(pathToFileURL(join(outDir, entry.fileName)).href)) as {
      renderStartScreen(): Promise<string>;
    };
    return module.renderStartScreen();
  } finally {
    rmSync(outDir, { recursive: true, force: true });
  }
}
