import { render } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it } from "vitest";
import { ChatAnnouncer } from "./ChatAnnouncer";
import { useAnswerAnnouncement } from "./useAnswerAnnouncement";

// A message list as the page draws it: the last answer's markdown blocks.
function Page({ chatKey, busy, blocks, answerId }: { chatKey: string; busy: boolean; blocks: string[]; answerId: string }) {
  const list = useRef<HTMLDivElement>(null);
  const answer = useAnswerAnnouncement(list, chatKey, busy, answerId);
  return (
    <>
      <div ref={list}>
        <article className="message assistant">
          <div className="markdown">
            {blocks.map((block, index) => (
              <div key={index} className="md-block">
                <p>{block}</p>
              </div>
            ))}
          </div>
        </article>
      </div>
      <ChatAnnouncer status={busy ? "正在本机加载模型" : null} answer={answer} />
    </>
  );
}

const announced = () => document.querySelector("[aria-live=polite]")!.textContent;
const announcedNode = () => document.querySelector("[aria-live=polite] p");

describe("answer announcement", () => {
  it("says nothing while pieces arrive, then the whole answer once", () => {
    const view = render(<Page chatKey="a" busy blocks={["第一"]} answerId="placeholder" />);
    view.rerender(<Page chatKey="a" busy blocks={["第一段", "第二"]} answerId="placeholder" />);
    expect(announced()).toBe("");
    expect(document.querySelector("[role=status]")!.textContent).toBe("正在本机加载模型");
    view.rerender(<Page chatKey="a" busy={false} blocks={["第一段", "第二段"]} answerId="stored" />);
    expect(announced()).toBe("第一段\n第二段");
    expect(document.querySelector("[role=status]")!.textContent).toBe("");
    view.rerender(<Page chatKey="a" busy={false} blocks={["第一段", "第二段"]} answerId="stored" />);
    expect(announced()).toBe("第一段\n第二段");
  });

  it("says the same answer again as a new announcement", () => {
    const view = render(<Page chatKey="a" busy blocks={[]} answerId="placeholder-1" />);
    view.rerender(<Page chatKey="a" busy={false} blocks={["同样的回答"]} answerId="stored-1" />);
    const first = announcedNode();
    view.rerender(<Page chatKey="a" busy blocks={[]} answerId="placeholder-2" />);
    view.rerender(<Page chatKey="a" busy={false} blocks={["同样的回答"]} answerId="stored-2" />);
    expect(announced()).toBe("同样的回答");
    expect(announcedNode()).not.toBe(first);
  });

  it("says nothing when another chat is opened or an answer ends without text", () => {
    const view = render(<Page chatKey="a" busy blocks={["甲的回答"]} answerId="placeholder-a" />);
    view.rerender(<Page chatKey="b" busy={false} blocks={["乙的旧回答"]} answerId="stored-b" />);
    expect(announced()).toBe("");
    view.rerender(<Page chatKey="b" busy blocks={[]} answerId="placeholder-b" />);
    view.rerender(<Page chatKey="b" busy={false} blocks={[]} answerId="placeholder-b" />);
    expect(announced()).toBe("");
  });

  it("says nothing when a refused regeneration shows the old answer again", () => {
    const view = render(<Page chatKey="a" busy={false} blocks={["旧回答"]} answerId="stored" />);
    view.rerender(<Page chatKey="a" busy blocks={[]} answerId="placeholder" />);
    view.rerender(<Page chatKey="a" busy blocks={["旧回答"]} answerId="stored" />);
    view.rerender(<Page chatKey="a" busy={false} blocks={["旧回答"]} answerId="stored" />);
    expect(announced()).toBe("");
  });
});
