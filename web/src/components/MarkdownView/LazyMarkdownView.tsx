// The markdown renderer with its parser and extensions is most of the
// interface's code and no part of the start screen, so it is loaded when an
// answer is first shown (or a chat opened, see App). Until it is there, the
// answer shows as its plain text in the same box.

import { lazy, Suspense } from "react";
import type { ComponentProps } from "react";

const loadRenderer = () => import("./MarkdownView");

const Renderer = lazy(() => loadRenderer().then((module) => ({ default: module.MarkdownView })));

/** Starts loading the renderer; the module loader keeps the one copy. A
 * failure shows where an answer needs the renderer. */
export function preloadMarkdownView(): void {
  loadRenderer().catch(() => undefined);
}

export function MarkdownView(props: ComponentProps<typeof Renderer>) {
  return (
    <Suspense fallback={<PlainText text={props.text} />}>
      <Renderer {...props} />
    </Suspense>
  );
}

function PlainText({ text }: { text: string }) {
  return (
    <div className="markdown">
      <div className="md-block">
        <p style={{ whiteSpace: "pre-wrap" }}>{text}</p>
      </div>
    </div>
  );
}
