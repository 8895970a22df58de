// A code block in its dark box, with a button that copies its plain text.

import { useRef, useState } from "react";
import type { ReactNode } from "react";
import { Check, Copy } from "lucide-react";
import { copyText } from "../../lib/clipboard";

const kCopiedMs = 1600;

export function CodeBlock({ children }: { children: ReactNode }) {
  const pre = useRef<HTMLPreElement>(null);
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    if (!(await copyText(pre.current?.textContent ?? ""))) return;
    setCopied(true);
    setTimeout(() => setCopied(false), kCopiedMs);
  };
  return (
    <div className="code-block">
      <button type="button" className="code-copy" title="复制代码" aria-label={copied ? "已复制" : "复制代码"} onClick={() => void copy()}>
        {copied ? <Check size={14} /> : <Copy size={14} />}
        <span>{copied ? "已复制" : "复制"}</span>
      </button>
      {/* Focusable, so that a long line can be scrolled to by keyboard. */}
      <pre ref={pre} tabIndex={0}>
        {children}
      </pre>
    </div>
  );
}
