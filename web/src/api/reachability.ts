// Whether the runtime can be reached at all. Every request reports what it
// found here; the connection store listens, so that pages can show a lost
// runtime with a way to try again, and load what they could not once it
// answers.

import { isInsideShell } from "./shell";

export const kConnectFailedMessage = "无法连接本地服务，请退出Velmo后重新打开";
/** Inside the shell, which starts a runtime that ended again by itself. */
export const kReconnectingMessage = "本地服务连接中断，正在自动重新连接…";

/** The runtime could not be reached, as opposed to the runtime refusing a request. */
export class ConnectionFailure extends Error {
  /**
   * retryable: false when asking again cannot help before the page reloads
   * (outside the shell, the token was refused).
   */
  constructor(
    message: string,
    readonly retryable: boolean,
  ) {
    super(message);
    this.name = "ConnectionFailure";
  }
}

/** The failure of a request that could not reach the runtime. */
export function connectionLost(): ConnectionFailure {
  return new ConnectionFailure(isInsideShell() ? kReconnectingMessage : kConnectFailedMessage, true);
}

/** Called with the failure when the runtime could not be reached, with null when it answered. */
export type ReachabilityListener = (failure: ConnectionFailure | null) => void;

const listeners = new Set<ReachabilityListener>();

export function onReachability(listener: ReachabilityListener): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function reportReachability(failure: ConnectionFailure | null): void {
  for (const listener of listeners) listener(failure);
}

/** Reports the failure and raises it. */
export function unreachable(failure: ConnectionFailure): never {
  reportReachability(failure);
  throw failure;
}
