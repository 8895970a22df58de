// Shown where a page would otherwise stay empty because the runtime cannot be
// reached: why, and a way to ask again. The page loads by itself as soon as
// the runtime answers (AppLayout), so the button only saves waiting.

import { Loader2, RotateCw, Unplug } from "lucide-react";
import { useConnectionStore } from "../stores/connectionStore";

export function ConnectionNotice({ compact = false }: { compact?: boolean }) {
  const error = useConnectionStore((state) => state.error);
  const retryable = useConnectionStore((state) => state.retryable);
  const checking = useConnectionStore((state) => state.checking);
  if (error === null) return null;
  return (
    <div className={`connection-notice ${compact ? "compact" : ""}`} role="alert">
      <Unplug size={compact ? 15 : 17} className="connection-icon" aria-hidden="true" />
      <p>{error}</p>
      {retryable && (
        <button
          type="button"
          className="button secondary connection-retry"
          disabled={checking}
          onClick={() => void useConnectionStore.getState().retry()}
        >
          {checking ? <Loader2 size={14} className="spin" /> : <RotateCw size={14} />}
          {checking ? "正在重试…" : "重试"}
        </button>
      )}
    </div>
  );
}
