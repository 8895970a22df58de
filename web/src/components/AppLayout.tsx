import { Outlet } from "react-router";
import { Sidebar } from "./Sidebar/Sidebar";

/** The window's frame: the sidebar beside the routed page. */
export function AppLayout() {
  return (
    <div className="app-shell">
      <Sidebar />
      <main className="main-panel">
        <Outlet />
      </main>
    </div>
  );
}
