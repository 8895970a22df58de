// Where the runtime listens and which token it expects. Looked up once per
// page load; the outcome, success or failure, is kept for the page's life.

import { invokeShell, isInsideShell, kRuntimeConnectionCommand } from "./bridge";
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

export function getConnection(): Promise<RuntimeConnection> {
  if (!lookup) {
    lookup = isInsideShell() ? askShell() : Promise.resolve(developmentConnection());
  }
  return lookup;
}

async function askShell(): Promise<RuntimeConnection> {
  const answer = (await invokeShell(kRuntimeConnectionCommand)) as Partial<RuntimeConnection> | null;
  return { base_url: String(answer?.base_url ?? ""), token: String(answer?.token ?? "") };
}

function developmentConnection(): RuntimeConnection {
  const override = typeof window === "undefined" ? undefined : window.__VELMO_DEV_RUNTIME__;
  if (override) return { base_url: override.replace(/\/+$/, ""), token: "" };
  return kDevelopmentConnection;
}

/** Tests only: forget the lookup so the next request starts a new one. */
export function resetConnectionForTests(): void {
  lookup = null;
}
