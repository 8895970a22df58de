// The interface's entry: its style sheets, then the interface itself
// (startInterface.tsx), fetched and run only once the window has drawn the
// start screen that the page document holds (startScreen.ts). Reading and
// running the interface's script takes the web view a few hundred
// milliseconds; a module script that is ready when the document has been
// parsed runs before anything is drawn, so the entry waits for the first
// frame. A document opened at another page shows nothing until that page is
// drawn, rather than a start screen it is not at.

import { opensAtStartScreen } from "./startScreen";
import "./styles/tokens.css";
import "./styles/controls.css";
import "./styles/layout.css";
import "./styles/sidebar.css";
import "./styles/chat.css";
import "./styles/composer.css";
import "./styles/markdown.css";
import "./styles/models.css";
import "./styles/picker.css";
import "./styles/settings.css";
import "./styles/update.css";

// In case no frame comes although the page counts as visible.
const kLongestWaitMs = 500;

const root = document.getElementById("root")!;
if (!opensAtStartScreen(window.location.hash)) root.replaceChildren();
afterFirstFrame(() => {
  void import("./startInterface").then(({ startInterface }) => startInterface(root));
});

// The frame is drawn in the rendering update that runs animation-frame
// callbacks; a task posted from one runs after it. A hidden page draws
// nothing, so there is nothing to wait for.
function afterFirstFrame(run: () => void) {
  let started = false;
  const once = () => {
    if (started) return;
    started = true;
    run();
  };
  if (document.visibilityState === "hidden") return once();
  requestAnimationFrame(() => setTimeout(once, 0));
  setTimeout(once, kLongestWaitMs);
}
