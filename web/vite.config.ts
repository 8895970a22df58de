/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { prerenderStartScreen } from "./scripts/prerenderStartScreen.ts";

// The runtime accepts cross-origin calls from exactly this origin during
// development, so the dev server must not wander to another port.
const devHost = "127.0.0.1";
const devPort = 1438;

// The engines that show the interface: the desktop shell's WebKit web view
// and, in development and the end-to-end tests, Chromium. The build writes
// for exactly these; a generic language level would also target browsers that
// never run it, and the CSS minifier then keeps only the vendor-prefixed forms
// of some properties (a backdrop's blur, for one), which Chromium ignores.
const engines = ["chrome111", "safari16.4"];

export default defineConfig({
  plugins: [react(), prerenderStartScreen()],
  // Absolute asset addresses: the start screen drawn at build time (for Node)
  // must name the icon exactly as the page's script does, and a relative base
  // makes the script compute it from its own address at run time.
  base: "/",
  server: { host: devHost, port: devPort, strictPort: true },
  preview: { host: devHost, port: devPort, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: engines, cssTarget: engines },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // Rendering whole pages in jsdom takes a second or two, several times
    // that on a loaded machine; the default 5 s limit fails good tests there.
    testTimeout: 30_000,
    restoreMocks: true,
    unstubGlobals: true,
  },
});
