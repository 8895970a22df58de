// A link in an answer. External addresses open outside the interface: the
// anchor asks for a new window, which a browser opens as a tab and the shell
// hands to the system (its link rule calls the `open_url` command), so the web
// view never navigates away from the interface. In-page anchors (footnotes)
// scroll to their target: the interface keeps its route in the address's
// fragment, so following "#..." would leave the chat. Anything else is inert.

import type { MouseEvent, ReactNode } from "react";
import { isExternalUrl } from "../../lib/externalLinks";

export function MarkdownLink({ href, children }: { href?: string; children: ReactNode }) {
  const external = href !== undefined && isExternalUrl(href);
  const onClick = (event: MouseEvent<HTMLAnchorElement>) => {
    if (!href || external) return;
    event.preventDefault();
    if (href.startsWith("#")) {
      document.getElementById(decodeURIComponent(href.slice(1)))?.scrollIntoView({ block: "center" });
    }
  };
  return (
    <a href={href} onClick={onClick} target={external ? "_blank" : undefined} rel={external ? "noopener noreferrer" : undefined}>
      {children}
    </a>
  );
}
