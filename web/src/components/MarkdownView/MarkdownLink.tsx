// A link in an answer. External addresses open outside the interface: through
// the shell's opener inside the shell (the web view must never navigate away
// from the interface), in a new tab in a browser. In-page anchors (footnotes)
// scroll to their target: the interface keeps its route in the address's
// fragment, so following "#..." would leave the chat. Anything else is inert.

import type { MouseEvent, ReactNode } from "react";
import { isInsideShell } from "../../api/bridge";
import { isExternalUrl, openWithShell } from "../../lib/externalLinks";

export function MarkdownLink({ href, children }: { href?: string; children: ReactNode }) {
  const external = href !== undefined && isExternalUrl(href);
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!href || (external && !isInsideShell())) return;
    event.preventDefault();
    if (external) openWithShell(href);
    else if (href.startsWith("#")) {
      document.getElementById(decodeURIComponent(href.slice(1)))?.scrollIntoView({ block: "center" });
    }
  };
  return (
    <a href={href} onClick={onClick} target={external ? "_blank" : undefined} rel={external ? "noopener noreferrer" : undefined}>
      {children}
    </a>
  );
}
