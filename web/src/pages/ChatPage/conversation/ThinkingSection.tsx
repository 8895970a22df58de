// The model's reasoning above its answer, closed until the user opens it.
// While the answer is received, an open section follows its own end.

import { useEffect, useRef, useState } from "react";
import { ChevronDown } from "lucide-react";

export function ThinkingSection({ thinking, active }: { thinking: string; active: boolean }) {
  const [open, setOpen] = useState(false);
  const body = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!active || !open) return;
    const frame = requestAnimationFrame(() => {
      if (body.current) body.current.scrollTop = body.current.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [thinking, active, open]);

  return (
    <details
      className={`reasoning-block ${active ? "thinking-active" : ""}`}
      open={open}
      onToggle={(event) => setOpen(event.currentTarget.open)}
    >
      <summary>
        {active && (
          <span className="thinking-dots" aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
        )}
        <span className="thinking-label">{active ? "正在思考" : "思考过程"}</span>
        <span className="thinking-hint">{open ? "收起" : "查看详情"}</span>
        <ChevronDown className="thinking-chevron" size={14} aria-hidden="true" />
      </summary>
      {/* Focusable, so that long thinking can be scrolled by keyboard. */}
      <div className="reasoning-content" ref={body} tabIndex={0}>
        {thinking}
      </div>
    </details>
  );
}
