import { defineConfig } from "vitest/config";

// The desktop shell's end-to-end tests: the real velmo window under Xvfb,
// driven by WebKitWebDriver (scripts/test-shell).
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/shell/**/*.shell.ts"],
    testTimeout: 90_000,
    hookTimeout: 90_000,
    fileParallelism: false,
  },
});
