// Starts the interface in the page's root element.
//
// The built page document already holds the start screen (startScreen.ts).
// React takes that markup over (hydration) instead of drawing it again.
// Until then the markup is inert, so that no press or typing goes to
// controls that cannot act yet. A document opened at another page draws
// differently, so its markup is replaced; so is an empty root (the
// development server's page).

import { useEffect } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import type { Root } from "react-dom/client";
import { HashRouter } from "react-router";
import { App } from "./App";
import { opensAtStartScreen } from "./startScreen";

export function startInterface(root: HTMLElement): Root {
  const app = (
    <HashRouter>
      <App />
      <MakeLive root={root} />
    </HashRouter>
  );
  if (root.hasChildNodes() && opensAtStartScreen(window.location.hash)) return hydrateRoot(root, app);
  root.replaceChildren();
  const created = createRoot(root);
  created.render(app);
  return created;
}

// Its effect runs once React has committed its first render into the root.
function MakeLive({ root }: { root: HTMLElement }) {
  useEffect(() => root.removeAttribute("inert"), [root]);
  return null;
}
