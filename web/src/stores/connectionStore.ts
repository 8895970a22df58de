// Whether the runtime can be reached, for the pages that show a lost runtime
// with a way to try again. While watched (the frame watches as long as it is
// shown), every request's finding reaches it through the runtime client; while
// the runtime is lost and asking again can help, it is asked again every few
// seconds (inside the shell this also finds a runtime the shell started
// again), and each time it answers after a failure `recoveries` counts up so
// that the frame and the pages load again what they could not. The user's
// retry also asks a shell that gave up on its runtime to start it again.

import { create } from "zustand";
import { onReachability } from "../api/reachability";
import type { ReachabilityListener } from "../api/reachability";
import { checkRuntime } from "../api/request";

export interface ConnectionApi {
  /** Returns the unsubscribe function. */
  onReachability(listener: ReachabilityListener): () => void;
  /**
   * One quick question to the runtime; it reports its own answer through
   * onReachability. `restart`: the user asked (see getConnection).
   */
  checkRuntime(options?: { restart?: boolean }): Promise<unknown>;
}

export interface ConnectionDependencies {
  api: ConnectionApi;
  recheckMs: number;
}

export interface ConnectionState {
  /** Why the runtime cannot be reached, or null while it can. */
  error: string | null;
  /** Whether asking again can help (not after a refused token, say). */
  retryable: boolean;
  checking: boolean;
  recoveries: number;
  retry(): Promise<void>;
  /** Starts following the requests' findings; returns the function that stops it. */
  watch(): () => void;
}

const kDefaultDependencies: ConnectionDependencies = { api: { onReachability, checkRuntime }, recheckMs: 2000 };

export function createConnectionStore(dependencies: ConnectionDependencies = kDefaultDependencies) {
  const { api, recheckMs } = dependencies;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let watching = false;

  return create<ConnectionState>()((set, get) => {
    const scheduleCheck = () => {
      clearTimeout(timer);
      const { error, retryable } = get();
      if (!watching || error === null || !retryable) return;
      timer = setTimeout(() => {
        if (get().error !== null) void check(false);
      }, recheckMs);
    };

    const check = async (restart: boolean) => {
      if (get().checking) return;
      clearTimeout(timer);
      set({ checking: true });
      try {
        await api.checkRuntime({ restart });
      } catch {
        // Still lost: the next check is scheduled below.
      } finally {
        set({ checking: false });
        scheduleCheck();
      }
    };

    const follow: ReachabilityListener = (failure) => {
      if (failure) {
        set({ error: failure.message, retryable: failure.retryable });
        if (!get().checking) scheduleCheck();
      } else if (get().error !== null) {
        clearTimeout(timer);
        set((state) => ({ error: null, retryable: false, recoveries: state.recoveries + 1 }));
      }
    };

    return {
      error: null,
      retryable: false,
      checking: false,
      recoveries: 0,

      retry: () => check(true),

      watch() {
        watching = true;
        const unsubscribe = api.onReachability(follow);
        return () => {
          watching = false;
          unsubscribe();
          clearTimeout(timer);
        };
      },
    };
  });
}

export const useConnectionStore = createConnectionStore();
