import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { chatRecord, installFakeRuntime } from "../../test/fakeRuntime";
import { renderAt } from "../../test/renderApp";

const minutesAgo = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();

function threeChats() {
  return [chatRecord("c1", "第一个", minutesAgo(0)), chatRecord("c2", "", minutesAgo(5)), chatRecord("c3", "旧的", minutesAgo(3 * 60))];
}

async function openMenuOf(title: string) {
  await userEvent.click(await screen.findByRole("button", { name: `${title}的会话操作` }));
}

const chatButtons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".conversation-main"));
const chatButton = (title: string) =>
  chatButtons().find((button) => button.querySelector(".conversation-title")?.textContent === title) ?? null;

const location = () => screen.getByTestId("location").textContent;

describe("Sidebar list", () => {
  it("lists chats in the runtime's order with titles and relative times", async () => {
    installFakeRuntime({ chats: threeChats() });
    renderAt("/c/c2");
    await waitFor(() => expect(chatButtons()).toHaveLength(3));
    const items = chatButtons();
    expect(items.map((item) => item.textContent)).toEqual(["第一个刚刚", "新会话5 分钟", "旧的3 小时"]);
    expect(items[1].closest(".conversation-item")).toHaveProperty("className", expect.stringContaining("active"));
    expect(items[0].closest(".conversation-item")?.className).toContain("menu-down");
    expect(items[2].closest(".conversation-item")?.className).not.toContain("menu-down");
  });

  it("draws only the items near the view of a long list, and follows scrolling", async () => {
    const many = Array.from({ length: 300 }, (_, index) => chatRecord(`c${index}`, `会话 ${index}`, minutesAgo(index)));
    installFakeRuntime({ chats: many });
    renderAt("/");
    await waitFor(() => expect(chatButtons().length).toBeGreaterThan(0));
    const drawn = chatButtons().length;
    expect(drawn).toBeLessThan(60);
    const list = document.querySelector<HTMLElement>(".conversation-list")!;
    const rows = list.querySelector<HTMLElement>(":scope > div:not(.conversation-label)")!;
    expect(rows.style.paddingBottom).toBe(`${(300 - drawn) * 54}px`);

    list.scrollTop = 100 * 54;
    fireEvent.scroll(list);
    await waitFor(() => expect(chatButton("会话 100")).not.toBeNull());
    expect(chatButton("会话 0")).toBeNull();
    const first = Number(chatButtons()[0].querySelector(".conversation-title")?.textContent?.split(" ")[1]);
    expect(rows.style.paddingTop).toBe(`${first * 54}px`);
    expect(first).toBeLessThan(100);
  });

  it("shows 还没有会话 when the list cannot be loaded", async () => {
    const runtime = installFakeRuntime({ chats: threeChats(), refuse: { list: "读取会话失败" } });
    renderAt("/");
    expect(await screen.findByText("还没有会话")).toBeTruthy();
    await waitFor(() => expect(runtime.requests.some((request) => request.url.endsWith("/v1/chats"))).toBe(true));
  });

  it("opens a chat, starts a new one without creating it, and links the pages", async () => {
    const runtime = installFakeRuntime({ chats: threeChats() });
    renderAt("/settings");
    await waitFor(() => expect(chatButton("旧的")).not.toBeNull());
    await userEvent.click(chatButton("旧的")!);
    expect(location()).toBe("/c/c3");
    await userEvent.click(screen.getByRole("button", { name: "新建会话" }));
    expect(location()).toBe("/");
    await userEvent.click(screen.getByRole("link", { name: "模型" }));
    await waitFor(() => expect(location()).toBe("/models"));
    expect(screen.getByRole("link", { name: "模型" }).className).toContain("active");
    expect(runtime.requests.some((request) => request.method === "POST" && request.url.endsWith("/v1/chats"))).toBe(false);
  });

  it("keeps one menu open at a time and closes it on an outside press or Escape", async () => {
    installFakeRuntime({ chats: threeChats() });
    renderAt("/");
    await openMenuOf("第一个");
    expect(screen.getAllByRole("menu")).toHaveLength(1);
    await openMenuOf("新会话");
    expect(screen.getAllByRole("menu")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "新会话的会话操作" }).getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("button", { name: "第一个的会话操作" }).getAttribute("aria-expanded")).toBe("false");

    fireEvent.mouseDown(screen.getByRole("menuitem", { name: "重命名" }));
    expect(screen.queryByRole("menu")).not.toBeNull();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).toBeNull();
    await openMenuOf("旧的");
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    await openMenuOf("旧的");
    fireEvent.scroll(document.querySelector(".conversation-list")!);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("Sidebar by keyboard", () => {
  it("moves through a chat's menu with the arrows and leaves it to its button", async () => {
    installFakeRuntime({ chats: threeChats() });
    renderAt("/");
    const more = await screen.findByRole("button", { name: "旧的的会话操作" });
    more.focus();
    await userEvent.keyboard("{Enter}");
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "重命名" }));
    await userEvent.keyboard("{ArrowDown}");
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "删除" }));
    await userEvent.keyboard("{ArrowDown}");
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "重命名" }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(more);

    await userEvent.keyboard("{Enter}");
    await userEvent.tab();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("link", { name: "模型" }));
  });

  it("returns the focus to the chat's menu button after a dialog, or to 新建会话 once the chat is deleted", async () => {
    installFakeRuntime({ chats: threeChats() });
    renderAt("/");
    const more = await screen.findByRole("button", { name: "旧的的会话操作" });
    more.focus();
    await userEvent.keyboard("{Enter}{Enter}");
    expect(screen.getByRole("dialog", { name: "重命名会话" })).toBeTruthy();
    await userEvent.keyboard("{Escape}");
    expect(document.activeElement).toBe(more);

    await userEvent.keyboard("{Enter}{End}{Enter}");
    expect(document.activeElement).toHaveProperty("textContent", "取消");
    await userEvent.tab();
    await userEvent.keyboard("{Enter}");
    await waitFor(() => expect(chatButton("旧的")).toBeNull());
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "新建会话" }));
  });
});

describe("Sidebar rename dialog", () => {
  async function openRename(title: string) {
    await openMenuOf(title);
    await userEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    return screen.getByRole("dialog", { name: "重命名会话" });
  }

  it("starts with 新会话 for an untitled chat and saves a trimmed title", async () => {
    const runtime = installFakeRuntime({ chats: threeChats() });
    renderAt("/");
    const dialog = await openRename("新会话");
    const field = within(dialog).getByRole("textbox");
    expect(field).toHaveProperty("value", "新会话");
    expect(document.activeElement).toBe(field);
    await userEvent.clear(field);
    await userEvent.type(field, "  周报整理  {Enter}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(chatButton("周报整理")).not.toBeNull();
    const patch = runtime.requests.find((request) => request.method === "PATCH");
    expect(JSON.parse(patch?.body ?? "")).toEqual({ title: "周报整理" });
  });

  it("keeps 保存 disabled for a blank name and Enter sends nothing", async () => {
    const runtime = installFakeRuntime({ chats: threeChats() });
    renderAt("/");
    const dialog = await openRename("第一个");
    const field = within(dialog).getByRole("textbox");
    await userEvent.clear(field);
    await userEvent.type(field, "   {Enter}");
    expect(within(dialog).getByRole("button", { name: "保存" })).toHaveProperty("disabled", true);
    expect(runtime.requests.some((request) => request.method === "PATCH")).toBe(false);
  });

  // The runtime accepts 60 characters (code points); an emoji is one of them
  // but two UTF-16 units, so a units-based limit would stop at 30 emoji.
  const limitCases = [
    { name: "61 Chinese characters", typed: "字".repeat(61), kept: "字".repeat(60) },
    { name: "61 emoji", typed: "🙂".repeat(61), kept: "🙂".repeat(60) },
    { name: "60 emoji", typed: "🙂".repeat(60), kept: "🙂".repeat(60) },
  ];
  for (const { name, typed, kept } of limitCases) {
    it(`keeps at most 60 characters of a name: ${name}`, async () => {
      installFakeRuntime({ chats: threeChats() });
      renderAt("/");
      const field = within(await openRename("第一个")).getByRole("textbox");
      await userEvent.clear(field);
      await userEvent.paste(typed);
      expect(field).toHaveProperty("value", kept);
    });
  }

  it("shows the runtime's refusal inside the dialog, which stays open", async () => {
    installFakeRuntime({ chats: threeChats(), refuse: { rename: "会话名称不能超过 60 个字符" } });
    renderAt("/");
    const dialog = await openRename("第一个");
    await userEvent.click(within(dialog).getByRole("button", { name: "保存" }));
    expect(await within(dialog).findByRole("alert")).toHaveProperty("textContent", "会话名称不能超过 60 个字符");
    expect(chatButton("第一个")).not.toBeNull();
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes on the backdrop but not on a press inside the card", async () => {
    installFakeRuntime({ chats: threeChats() });
    renderAt("/");
    const dialog = await openRename("第一个");
    fireEvent.mouseDown(dialog);
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.mouseDown(dialog.parentElement!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("Sidebar delete dialog", () => {
  async function confirmDeleteOf(title: string) {
    await openMenuOf(title);
    await userEvent.click(screen.getByRole("menuitem", { name: "删除" }));
    const dialog = screen.getByRole("dialog", { name: "删除会话" });
    expect(dialog.textContent).toContain(`“${title}”及其中的本地消息将被永久删除。`);
    await userEvent.click(within(dialog).getByRole("button", { name: "删除" }));
    return dialog;
  }

  it("deleting the open chat returns to the welcome page", async () => {
    installFakeRuntime({ chats: threeChats() });
    renderAt("/c/c3");
    await confirmDeleteOf("旧的");
    await waitFor(() => expect(location()).toBe("/"));
    expect(chatButton("旧的")).toBeNull();
    expect(screen.getByText("有什么想问的？")).toBeTruthy();
  });

  it("deleting another chat keeps the current page", async () => {
    installFakeRuntime({ chats: threeChats() });
    renderAt("/c/c1");
    await confirmDeleteOf("新会话");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(location()).toBe("/c/c1");
  });

  it("a request's answer does not close a dialog opened after its own was closed", async () => {
    const runtime = installFakeRuntime({ chats: threeChats(), holdChanges: true });
    renderAt("/");
    await confirmDeleteOf("旧的");
    await userEvent.click(screen.getByRole("button", { name: "取消" }));
    await openMenuOf("第一个");
    await userEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    runtime.releaseChanges();
    await waitFor(() => expect(chatButton("旧的")).toBeNull());
    const rename = screen.getByRole("dialog", { name: "重命名会话" });
    await waitFor(() => expect(within(rename).getByRole("button", { name: "保存" })).toHaveProperty("disabled", false));
    expect(within(rename).getByRole("textbox")).toHaveProperty("value", "第一个");
  });

  it("a dialog opened while a closed dialog's request runs is not busy", async () => {
    installFakeRuntime({ chats: threeChats(), holdChanges: true });
    renderAt("/");
    await openMenuOf("第一个");
    await userEvent.click(screen.getByRole("menuitem", { name: "重命名" }));
    const rename = screen.getByRole("dialog", { name: "重命名会话" });
    await userEvent.click(within(rename).getByRole("button", { name: "保存" }));
    expect(within(rename).getByRole("button", { name: "保存中…" })).toHaveProperty("disabled", true);
    await userEvent.click(within(rename).getByRole("button", { name: "取消" }));

    await openMenuOf("旧的");
    await userEvent.click(screen.getByRole("menuitem", { name: "删除" }));
    const remove = screen.getByRole("dialog", { name: "删除会话" });
    expect(within(remove).getByRole("button", { name: "删除" })).toHaveProperty("disabled", false);
  });

  it("shows a failure in the dialog and keeps the chat", async () => {
    installFakeRuntime({ chats: threeChats(), refuse: { delete: "会话不存在" } });
    renderAt("/");
    const dialog = await confirmDeleteOf("旧的");
    expect(await within(dialog).findByRole("alert")).toHaveProperty("textContent", "会话不存在");
    expect(chatButton("旧的")).not.toBeNull();
  });
});
