// Built for Node at build time only: renders the start screen (see
// startScreen.ts) the way the interface's first render at "/" draws it. Any
// error while rendering fails the build: React would otherwise leave that
// part for the browser to draw, and the early paint would not be the page.

import { prerenderToNodeStream } from "react-dom/static";
import { createPath, Router } from "react-router";
import type { Navigator } from "react-router";
import { App } from "./App";
import { kStartScreenPath } from "./startScreen";

// The page's HashRouter writes link addresses as "#" and the path; links
// drawn here must carry the same addresses. Nothing navigates at build time.
const kHashNavigator: Navigator = {
  createHref: (to) => `#${typeof to === "string" ? to : createPath(to)}`,
  go: () => undefined,
  push: () => undefined,
  replace: () => undefined,
};

export async function renderStartScreen(): Promise<string> {
  const errors: unknown[] = [];
  const { prelude } = await prerenderToNodeStream(
    <Router location={kStartScreenPath} navigator={kHashNavigator} static>
      <App />
    </Router>,
    { onError: (error) => void errors.push(error) },
  );
  let markup = "";
  for await (const piece of prelude) markup += piece;
  if (errors.length > 0) throw errors[0];
  return markup;
}
