import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Chat } from "../../../api/types";
import { kCatalog } from "../../../test/catalog";
import { chatRecord, installFakeRuntime } from "../../../test/fakeRuntime";
import { renderAt } from "../../../test/renderApp";
import { kNotSentMessage } from "./answerFlows";

const field = () => screen.getByLabelText("问题") as HTMLTextAreaElement;
const userTexts = () => [...document.querySelectorAll(".user-text")].map((node) => node.textContent);

const earlier: Chat = {
  ...chatRecord("c1", "旧会话", "2024-05-01T00:00:00Z"),
  messages: [
    { id: "m1", role: "user", content: "第一问", created_at: "2024-05-01T00:00:00Z" },
    { id: "m2", role: "assistant", content: "第一答", model: "lite", created_at: "2024-05-01T00:00:01Z" },
  ],
};

async function openChat() {
  const runtime = installFakeRuntime({ models: kCatalog, chats: [earlier] });
  renderAt("/c/c1");
  await waitFor(() => expect(userTexts()).toEqual(["第一问"]));
  await waitFor(() => expect(field().placeholder).toBe("输入问题…"));
  return runtime;
}

function ask(text: string) {
  fireEvent.change(field(), { target: { value: text } });
  fireEvent.keyDown(field(), { key: "Enter" });
}

describe("a question asked while the runtime cannot be reached", () => {
  it("found out by the question itself: it goes back into the composer, not into the chat", async () => {
    const runtime = await openChat();
    runtime.disconnect();
    ask("第二问");
    await screen.findByText(kNotSentMessage);
    expect(userTexts()).toEqual(["第一问"]);
    expect(field().value).toBe("第二问");
    expect(screen.queryByRole("button", { name: "停止生成" })).toBeNull();
  });

  it("known before: nothing is sent at all", async () => {
    const runtime = await openChat();
    runtime.disconnect();
    ask("第二问");
    await screen.findByText(kNotSentMessage);
    const sentBefore = runtime.requests.filter((request) => request.url.includes("/messages")).length;

    ask("第三问");
    await waitFor(() => expect(field().value).toBe("第三问"));
    expect(screen.getByText(kNotSentMessage)).toBeTruthy();
    expect(userTexts()).toEqual(["第一问"]);
    expect(runtime.requests.filter((request) => request.url.includes("/messages"))).toHaveLength(sentBefore);
  });
});
