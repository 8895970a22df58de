// Prints the start screen's markup as the build draws it, rendered through
// Vite's development server (so that asset addresses are the ones the unit
// tests' modules see). The hydration test runs it in a process of its own:
// React's server renderer leaves context values behind (seen with a Suspense
// boundary under a router), which a client render in the same process would
// then find.
import { fileURLToPath } from "node:url";
import { createServer } from "vite";

const server = await createServer({
  configFile: fileURLToPath(new URL("../vite.config.ts", import.meta.url)),
  root: fileURLToPath(new URL("..", import.meta.url)),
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
