// An answer rendered as GitHub-flavoured markdown. Raw HTML in the text shows
// as literal text and link addresses outside the safe schemes are emptied
// (react-markdown's defaults). The text is drawn block by block, each block
// memoised on its source, so a growing answer redraws only its last block.

import { memo, useMemo } from "react";
import type { ComponentProps } from "react";
import Markdown from "react-markdown";
import type { Components, Options } from "react-markdown";
import remarkGfm from "remark-gfm";
import { CodeBlock } from "./CodeBlock";
import { footnoteLabelIds } from "./footnoteLabelIds";
import { MarkdownLink } from "./MarkdownLink";
import { splitMarkdownBlocks } from "./markdownBlocks";
import { TaskCheckbox } from "./TaskCheckbox";

const kPlugins = [remarkGfm];

const kComponents: Components = {
  pre: ({ children }: ComponentProps<"pre">) => <CodeBlock>{children}</CodeBlock>,
  a: ({ href, children }: ComponentProps<"a">) => <MarkdownLink href={href}>{children}</MarkdownLink>,
  input: ({ checked }: ComponentProps<"input">) => <TaskCheckbox checked={checked} />,
};

interface MarkdownViewProps {
  text: string;
  /** Makes the footnote anchors of this answer unique on the page. */
  idPrefix: string;
}

export const MarkdownView = memo(function MarkdownView({ text, idPrefix }: MarkdownViewProps) {
  const blocks = useMemo(() => splitMarkdownBlocks(text), [text]);
  const options = useMemo(
    (): Options => ({
      remarkPlugins: kPlugins,
      rehypePlugins: [footnoteLabelIds(`${idPrefix}-`)],
      remarkRehypeOptions: {
        clobberPrefix: `${idPrefix}-`,
        footnoteLabel: "脚注",
        footnoteBackLabel: (referenceIndex) => `回到脚注 ${referenceIndex + 1} 的引用处`,
      },
      components: kComponents,
    }),
    [idPrefix],
  );
  return (
    <div className="markdown">
      {blocks.map((block, index) => (
        <MarkdownBlock key={index} source={block} options={options} />
      ))}
    </div>
  );
});

// Each block sits in its own box, so that the blocks of a long answer that
// have scrolled out of view can skip layout and paint (see .md-block).
const MarkdownBlock = memo(function MarkdownBlock({ source, options }: { source: string; options: Options }) {
  return (
    <div className="md-block">
      <Markdown {...options}>{source}</Markdown>
    </div>
  );
});
