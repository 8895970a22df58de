// The footnote section's heading always gets the id "footnote-label", and
// every footnote reference points at it; with several answers on the page the
// ids would collide. This rehype plugin gives them the answer's own prefix.

interface HastNode {
  type: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

const kLabelId = "footnote-label";

export function footnoteLabelIds(prefix: string) {
  const rename = (node: HastNode) => {
    const properties = node.properties;
    if (properties?.id === kLabelId) properties.id = `${prefix}${kLabelId}`;
    const describedBy = properties?.ariaDescribedBy;
    if (Array.isArray(describedBy)) {
      properties!.ariaDescribedBy = describedBy.map((id) => (id === kLabelId ? `${prefix}${kLabelId}` : id));
    }
    node.children?.forEach(rename);
  };
  return () => rename;
}
