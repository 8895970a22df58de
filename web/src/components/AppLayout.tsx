import { useEffect } from "react";
import { Outlet } from "react-router";
import { useTabWrap } from "../lib/useTabWrap";
import { useChatsStore } from "../stores/chatsStore";
import { useConnectionStore } from "../stores/connectionStore";
import { useModelsStore } from "../stores/modelsStore";
import { Sidebar } from "./Sidebar/Sidebar";

/** The window's frame: the sidebar beside the routed page. */
export function AppLayout() {
  useReloadWhenRuntimeReturns();
  useTabWrap();
  return (
    <div className="app-shell">
      <Sidebar />
      <main className="main-panel">
        <Outlet />
      </main>
    </div>
  );
}

// While the frame is shown it follows whether the runtime can be reached;
// when the runtime answers again after a failure, the lists it could not load
// are loaded again, without a reload of the page.
function useReloadWhenRuntimeReturns() {
  const recoveries = useConnectionStore((state) => state.recoveries);
  useEffect(() => useConnectionStore.getState().watch(), []);
  useEffect(() => {
    if (recoveries === 0) return;
    void useChatsStore.getState().refresh();
    void useModelsStore.getState().refresh();
  }, [recoveries]);
}
