import { defineConfig } from "vitest/config";

// End-to-end tests drive Chromium against the real runtime; each file starts
// its own runtime, mirror and static server on free loopback ports.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // The page follows the runtime, the engine and the browser, each slower
    // on a loaded two-core machine than the one-second default allows.
    expect: { poll: { timeout: 15_000 } },
  },
});
