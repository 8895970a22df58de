// Routes. The location lives in the URL fragment so the one document can
// always be reloaded in place. "/" and "/c/:chatId" are children of one
// pathless route whose element is ChatPage, so both render the same
// instance and moving between them keeps its state.
//
// The models and settings pages are loaded when first shown: the start
// screen needs neither. The router changes location in a transition, so
// while a page loads the one before it stays on screen; only a document
// opened at such a page shows nothing until its page is there.

import { lazy, Suspense, useEffect } from "react";
import { Navigate, Route, Routes, useLocation } from "react-router";
import { AppLayout } from "./components/AppLayout";
import { preloadMarkdownView } from "./components/MarkdownView/LazyMarkdownView";
import { UpdatePrompt } from "./components/UpdatePrompt/UpdatePrompt";
import { ChatPage } from "./pages/ChatPage/ChatPage";

const ModelsPage = lazy(() => import("./pages/ModelsPage/ModelsPage").then((module) => ({ default: module.ModelsPage })));
const SettingsPage = lazy(() =>
  import("./pages/SettingsPage/SettingsPage").then((module) => ({ default: module.SettingsPage })),
);

// The router matches paths regardless of letter case and a trailing slash;
// only these exact forms are pages, every other path is replaced by "/".
export function isPagePath(pathname: string): boolean {
  return ["/", "/models", "/settings"].includes(pathname) || /^\/c\/[^/]+$/.test(pathname);
}

export function AppRoutes() {
  const { pathname } = useLocation();
  usePreloadMarkdownForChats(pathname);
  if (!isPagePath(pathname)) return <Navigate to="/" replace />;
  return (
    <Suspense fallback={null}>
      <Routes>
        <Route element={<AppLayout />}>
          <Route element={<ChatPage />}>
            <Route index element={null} />
            <Route path="c/:chatId" element={null} />
          </Route>
          <Route path="models" element={<ModelsPage />} />
          <Route path="settings" element={<SettingsPage />} />
        </Route>
      </Routes>
    </Suspense>
  );
}

/** The whole interface inside its router: the routes and the update prompt. */
export function App() {
  return (
    <>
      <AppRoutes />
      <UpdatePrompt />
    </>
  );
}

// A chat's answers are markdown. The renderer starts loading when a chat is
// about to be shown: the pointer or the focus reaches the chat list, a chat
// is opened, or the first question creates one. Loaded then, it is there
// before the chat's messages (or the answer's first words) are.
function usePreloadMarkdownForChats(pathname: string) {
  const inChat = pathname.startsWith("/c/");
  useEffect(() => {
    if (inChat) preloadMarkdownView();
  }, [inChat]);
  useEffect(() => {
    const kinds = ["pointerover", "focusin"];
    const stop = () => kinds.forEach((kind) => document.removeEventListener(kind, onIntent));
    function onIntent(event: Event) {
      if (!(event.target instanceof Element && event.target.closest(".conversation-list"))) return;
      preloadMarkdownView();
      stop();
    }
    kinds.forEach((kind) => document.addEventListener(kind, onIntent));
    return stop;
  }, []);
}
