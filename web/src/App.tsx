// Routes. The location lives in the URL fragment so the one document can
// always be reloaded in place. "/" and "/c/:chatId" are children of one
// pathless route whose element is ChatPage, so both render the same
// instance and moving between them keeps its state.

import { Navigate, Route, Routes, useLocation } from "react-router";
import { AppLayout } from "./components/AppLayout";
import { ChatPage } from "./pages/ChatPage/ChatPage";
import { ModelsPage } from "./pages/ModelsPage/ModelsPage";
import { SettingsPage } from "./pages/SettingsPage/SettingsPage";

// The router matches paths regardless of letter case and a trailing slash;
// only these exact forms are pages, every other path is replaced by "/".
export function isPagePath(pathname: string): boolean {
  return ["/", "/models", "/settings"].includes(pathname) || /^\/c\/[^/]+$/.test(pathname);
}

export function AppRoutes() {
  const { pathname } = useLocation();
  if (!isPagePath(pathname)) return <Navigate to="/" replace />;
  return (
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
  );
}
