import { describe, expect, it } from "vitest";
import type { Chat, Message } from "../../../api/types";
import type { PendingAttachment } from "../../../lib/attachments";
import { answerProblem, contextNotice, longerText, mergeStreamingChat, preparingStatus, restoreAttachmentPreviews } from "./chatRecords";

const message = (id: string, role: string, content: string, created_at: string, extra: Partial<Message> = {}): Message => ({
  id,
  role,
  content,
  created_at,
  ...extra,
});

const chat = (messages: Message[], extra: Partial<Chat> = {}): Chat => ({
  id: "c1",
  title: "",
  model: "lite",
  created_at: "2026-12-01T10:00:00Z",
  updated_at: "2026-12-01T10:00:00Z",
  messages,
  ...extra,
});

describe("longerText", () => {
  it("takes the second only when it is strictly longer", () => {
    expect(longerText("ab", "abc")).toBe("abc");
    expect(longerText("ab", "xy")).toBe("ab");
    expect(longerText("abc", "ab")).toBe("abc");
  });
});

describe("mergeStreamingChat", () => {
  const local = chat([
    message("m1", "user", "旧问题", "2026-12-01T10:00:00.000Z"),
    message("m2", "assistant", "旧回答", "2026-12-01T10:00:01.000Z"),
    message("local-1", "user", "新问题", "2026-12-01T10:05:00.000Z"),
    message("stream-1", "assistant", "你好", "2026-12-01T10:05:00.000Z", { thinking: "想" }),
  ]);
  const runtime = (answer: Partial<Message>, questionAt = "2026-12-01T10:05:00.120345678Z") =>
    chat(
      [
        message("m1", "user", "旧问题", "2026-12-01T10:00:00Z"),
        message("m2", "assistant", "旧回答", "2026-12-01T10:00:01Z"),
        message("q", "user", "新问题", questionAt),
        message("a", "assistant", "", "2026-12-01T10:05:01Z", answer),
      ],
      { title: "新问题", model: "vision", updated_at: "2026-12-01T10:05:02Z" },
    );

  it("takes the runtime's longer stored text and its title, keeping the placeholder's id", () => {
    const merged = mergeStreamingChat(local, runtime({ content: "你好，世界", thinking: "" }));
    const answer = merged.messages[3];
    expect(answer).toMatchObject({ id: "stream-1", content: "你好，世界", thinking: "想" });
    expect(merged).toMatchObject({ title: "新问题", model: "vision", updated_at: "2026-12-01T10:05:02Z" });
    expect(merged.messages.slice(0, 3)).toEqual(local.messages.slice(0, 3));
  });

  it("keeps the local text when the runtime has stored less", () => {
    const merged = mergeStreamingChat(local, runtime({ content: "你", thinking: "想一想" }));
    expect(merged.messages[3]).toMatchObject({ content: "你好", thinking: "想一想" });
  });

  it("returns the local chat unchanged when the runtime's question is older than the local one", () => {
    expect(mergeStreamingChat(local, runtime({ content: "很长很长的旧回答" }, "2026-12-01T10:04:59Z"))).toBe(local);
  });

  it("returns the local chat unchanged without a placeholder or without a stored answer", () => {
    const settled = chat(local.messages.slice(0, 2));
    expect(mergeStreamingChat(settled, runtime({ content: "x" }))).toBe(settled);
    const noAnswer = chat(runtime({}).messages.slice(0, 3));
    expect(mergeStreamingChat(local, noAnswer)).toBe(local);
  });
});

describe("restoreAttachmentPreviews", () => {
  const pending = (kind: "image" | "document", previewUrl?: string): PendingAttachment => ({
    id: kind,
    kind,
    previewUrl,
    file: new File(["x"], kind === "image" ? "a.png" : "a.txt"),
  });
  const stored = (count: number) =>
    message("q", "user", "", "2026-12-01T10:00:00Z", {
      attachments: Array.from({ length: count }, (_, index) => ({ name: `f${index}`, media_type: "image/png", size: 1 })),
    });

  it("puts the previews back on the last question with as many attachments, position by position", () => {
    const restored = restoreAttachmentPreviews(chat([stored(2), stored(1), message("a", "assistant", "ok", "x")]), [
      pending("image", "blob:one"),
      pending("document"),
    ]);
    expect(restored.messages[0].attachments?.map((item) => item.preview_url)).toEqual(["blob:one", undefined]);
    expect(restored.messages[1].attachments?.[0].preview_url).toBeUndefined();
  });

  it("leaves the chat alone without attachments", () => {
    const unchanged = chat([stored(1)]);
    expect(restoreAttachmentPreviews(unchanged, [])).toBe(unchanged);
  });
});

describe("status and notice texts", () => {
  const cases: [Record<string, unknown>, string][] = [
    [{ shortened_latest: true, context_length: 65536 }, "本次附件内容已截取，以适配当前 64K 上下文。可到设置调整上下文大小。"],
    [{ dropped_messages: 3, context_length: 16384 }, "已省略较早的 3 条消息，以适配当前 16K 上下文。可到设置调整上下文大小。"],
    [{ dropped_messages: 2, context_length: 0 }, "已省略较早的 2 条消息，以适配当前 32K 上下文。可到设置调整上下文大小。"],
    [{}, "已省略较早的 0 条消息，以适配当前 32K 上下文。可到设置调整上下文大小。"],
  ];
  for (const [event, text] of cases) {
    it(`context notice for ${JSON.stringify(event)}`, () => {
      expect(contextNotice({ type: "context_truncated", ...event })).toBe(text);
    });
  }

  it("counts attachments being prepared, at least one", () => {
    expect(preparingStatus({ type: "preparing", attachment_count: 2 })).toBe("正在整理 2 个本地附件");
    expect(preparingStatus({ type: "preparing", attachment_count: 0 })).toBe("正在整理 1 个本地附件");
    expect(preparingStatus({ type: "preparing" })).toBe("正在整理 1 个本地附件");
  });
});

describe("answerProblem", () => {
  const answer = (content: string, extra: Partial<Message> = {}) => message("a1", "assistant", content, "2026-12-01T10:00:01Z", extra);
  const cases: [string, Message, ReturnType<typeof answerProblem>][] = [
    ["a complete answer, or one the user stopped", answer("回答了一半"), null],
    [
      "a partial answer cut off, with its stored reason",
      answer("回答了一半", { error: "回答已中断：推理引擎已为其他会话重新加载" }),
      { text: "回答已中断：推理引擎已为其他会话重新加载", failed: true },
    ],
    [
      "an empty answer with its stored reason",
      answer("", { error: "推理引擎启动失败" }),
      { text: "未生成回答：推理引擎启动失败", failed: true },
    ],
    ["an answer of thinking only", answer("", { thinking: "想了想" }), { text: "未生成回答：模型只有思考过程，没有给出回答。", failed: false }],
    ["an empty answer without a reason", answer(""), { text: "未生成回答：回答在给出任何文字之前就结束了。", failed: false }],
    ["an empty answer whose reason is blank", answer("", { error: "  " }), { text: "未生成回答：回答在给出任何文字之前就结束了。", failed: false }],
  ];
  for (const [name, record, problem] of cases) {
    it(name, () => expect(answerProblem(record)).toEqual(problem));
  }
});
