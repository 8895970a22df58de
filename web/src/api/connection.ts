// Where the runtime listens and which token it expects. Looked up once and
// shared by every request until the runtime stops answering: the desktop
// shell starts a runtime that ended again, on another port with another
// token, so a connection that no longer answers is forgotten and the next
// request asks the shell anew. A failed lookup is forgotten too: the shell
// may have a runtime by the next time it is asked.

import { isInsideShell, runtimeConnection } from "./shell";
import type { RuntimeConnection } from "./types";

export const kDevelopmentConnection: RuntimeConnection = {
  base_url: "http://127.0.0.1:11588",
  token: "",
};

declare global {
  interface Window {
    /** Development and tests only: the runtime address to use outside the shell. */
    __VELMO_DEV_RUNTIME__?: string;
  }
}

let lookup: Promise<RuntimeConnection> | null = null;
/** What `lookup` gave, once it has. */
let known: RuntimeConnection | null = null;

/**
 * The shared lookup. `restart`: the user asked to try again, so a shell that
 * gave up on its runtime starts it once more before it answers.
 */
export function getConnection({ restart = false } = {}): Promise<RuntimeConnection> {
  if (!lookup || restart) {
    const started = isInsideShell() ? runtimeConnection(restart) : Promise.resolve(developmentConnection());
    lookup = started;
    known = null;
    started.then(
      (connection) => {
        if (lookup === started) known = connection;
      },
      () => {
        if (lookup === started) lookup = null;
      },
    );
  }
  return lookup;
}

/**
 * The runtime behind `connection` stopped answering: the next lookup asks the
 * shell again. A lookup made since (for another connection) is kept.
 */
export function forgetConnection(connection: RuntimeConnection): void {
  if (known !== connection) return;
  lookup = null;
  known = null;
}

function developmentConnection(): RuntimeConnection {
  const override = typeof window === "undefined" ? undefined : window.__VELMO_DEV_RUNTIME__;
  if (override) return { base_url: override.replace(/\/+$/, ""), token: "" };
  return kDevelopmentConnection;
}

/** Tests only: forget the lookup so the next request starts a new one. */
export function resetConnectionForTests(): void {
  lookup = null;
  known = null;
}
