import { createRoot } from "react-dom/client";
import { HashRouter } from "react-router";
import { AppRoutes } from "./App";
import { UpdatePrompt } from "./components/UpdatePrompt/UpdatePrompt";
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

createRoot(document.getElementById("root")!).render(
  <>
    <HashRouter>
      <AppRoutes />
    </HashRouter>
    <UpdatePrompt />
  </>,
);
