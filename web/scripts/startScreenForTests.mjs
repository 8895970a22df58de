// Prints the start screen's markup as the build draws it, rendered through
// Vite's development server (so that asset addresses are the ones the unit
// tests' modules see). The hydration test runs it in a process of its own:
// React's server renderer leaves its last context values behind, which a
// client render in the same process would then find.
import { createServer } from "vite";

const server = await createServer({
  configFile: new URL("../vite.config.ts", import.meta.url).pathname,
  root: new URL("..", import.meta.url).pathname,
  server: { middlewareMode: true, hmr: false, ws: false },
  appType: "custom",
  logLevel: "silent",
});
try {
  const { renderStartScreen } = await server.ssrLoadModule("/src/prerender.tsx");
  process.stdout.write(await renderStartScreen());
} finally {
  await server.close();
}
