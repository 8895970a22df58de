import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { resetConnectionForTests } from "../api/connection";
import { resetReadinessForTests } from "../api/readiness";
import { useChatsStore } from "../stores/chatsStore";
import { useConnectionStore } from "../stores/connectionStore";
import { useModelsStore } from "../stores/modelsStore";

// Pages render in jsdom several times slower on a loaded machine; waiting
// for what they show may take longer than the one-second default.
configure({ asyncUtilTimeout: 10_000 });

// Every test starts from a fresh page: nothing mounted, no connection, and
// the page-wide stores back at their initial state. Unmount first, so that
// no mounted component reacts to the reset.
afterEach(() => {
  cleanup();
  resetConnectionForTests();
  resetReadinessForTests();
  delete window.__VELMO_BRIDGE__;
  delete window.__VELMO_DEV_RUNTIME__;
  localStorage.clear();
  useChatsStore.setState(useChatsStore.getInitialState(), true);
  useModelsStore.setState(useModelsStore.getInitialState(), true);
  useConnectionStore.setState(useConnectionStore.getInitialState(), true);
});
