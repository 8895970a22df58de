// Failures reach the interface as Error objects, as plain strings (the shell's
// commands reject with a message text) or as anything else a library throws.

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}

export function toError(failure: unknown): Error {
  return failure instanceof Error ? failure : new Error(errorText(failure));
}

/** A cancelled request ends with the platform's abort failure; callers stay quiet. */
export function isAbort(failure: unknown, signal?: AbortSignal): boolean {
  if (signal?.aborted) return true;
  return failure instanceof DOMException && failure.name === "AbortError";
}
