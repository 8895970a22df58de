import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { kCatalog, model } from "../../test/catalog";
import { installFakeRuntime } from "../../test/fakeRuntime";
import { renderAt } from "../../test/renderApp";

const cards = () => screen.queryAllByRole("article").map((card) => card.getAttribute("aria-label"));
const card = (name: string) => screen.getByRole("article", { name });

describe("ModelsPage filters", () => {
  it("shows visible models, the count badge and filters by memory", async () => {
    installFakeRuntime({ models: kCatalog });
    renderAt("/models");
    await waitFor(() => expect(cards()).toHaveLength(7));
    expect(screen.getByText("7 款精选")).toBeTruthy();
    expect(cards()).not.toContain("Qwen3 4B");

    const filters = within(screen.getByRole("group", { name: "按内存筛选模型" }));
    const expectations: [string, string[]][] = [
      ["8GB", ["Qwen3 1.7B"]],
      ["16GB", ["Qwen3.5 4B"]],
      ["24GB", ["Qwen3.5 9B", "DeepSeek-R1 8B"]],
      ["32GB+", ["Qwen3.6 27B", "Big"]],
      ["已安装", ["Qwen3 1.7B"]],
    ];
    for (const [label, names] of expectations) {
      await userEvent.click(filters.getByRole("button", { name: label }));
      expect(cards()).toEqual(names);
      expect(filters.getByRole("button", { name: label }).className).toContain("active");
    }
    await userEvent.click(filters.getByRole("button", { name: "全部推荐" }));
    expect(cards()).toContain("Mid 12G");
  });

  it("shows the dashed empty box when nothing passes", async () => {
    installFakeRuntime({ models: [model({ id: "a", name: "A" })] });
    renderAt("/models");
    await screen.findByRole("article", { name: "A" });
    await userEvent.click(screen.getByRole("button", { name: "已安装" }));
    expect(screen.getByText("这个筛选条件下暂无模型")).toBeTruthy();
  });
});

describe("ModelsPage cards", () => {
  it("shows specifications, tier class and the action for each state", async () => {
    const withImageMissing = { ...kCatalog[1], installed: true };
    installFakeRuntime({ models: [kCatalog[0], withImageMissing, kCatalog[5]] });
    renderAt("/models");
    const lite = await screen.findByRole("article", { name: "Qwen3 1.7B" });
    expect(lite.textContent).toContain("建议内存8.0 GB");
    expect(lite.textContent).toContain("默认上下文32K");
    expect(lite.textContent).toContain("已安装");
    expect(within(lite).getByText("可在聊天中选择")).toBeTruthy();

    const vision = card("Qwen3.5 4B");
    expect(vision.textContent).toContain("建议内存16 GB");
    expect(vision.textContent).toContain("完整下载3.2 GB");
    expect(vision.querySelector(".model-note")?.textContent).toBe("文字可用，图片能力尚未完整安装");
    expect(within(vision).getByRole("button", { name: "补全图片能力 644 MB" })).toBeTruthy();

    const flagship = card("Qwen3.6 27B");
    expect(flagship.className).toBe("model-row tier-flagship");
    expect(within(flagship).getByRole("button", { name: "下载 2.0 GB" })).toBeTruthy();
  });

  it("downloads with progress, speed and cancel, then shows the model as installed", async () => {
    const runtime = installFakeRuntime({ models: [kCatalog[2], kCatalog[4]] });
    renderAt("/models");
    await userEvent.click(await within(await screen.findByRole("article", { name: "Qwen3.5 9B" })).findByRole("button", { name: /^下载/ }));
    await waitFor(() => expect(runtime.state.pulls).toHaveLength(1));
    const pro = card("Qwen3.5 9B");
    expect(within(pro).getByText("正在下载")).toBeTruthy();
    expect(within(pro).getByText("正在连接…")).toBeTruthy();

    runtime.state.pulls[0].progress(1024 ** 3, 4 * 1024 ** 3);
    expect(await within(pro).findByText("25%")).toBeTruthy();
    expect(within(pro).getByText("1.0 GB / 4.0 GB")).toBeTruthy();
    expect(within(pro).getByText("正在连接…")).toBeTruthy();

    await userEvent.click(within(card("DeepSeek-R1 8B")).getByRole("button", { name: /^下载/ }));
    const refusal = await within(card("DeepSeek-R1 8B")).findByRole("alert");
    expect(refusal.textContent).toBe("Qwen3.5 9B 正在下载，请完成或取消后再下载其他模型");
    expect(screen.getAllByRole("alert")).toHaveLength(1);
    expect(within(card("DeepSeek-R1 8B")).queryByText("正在下载")).toBeNull();

    runtime.state.pulls[0].finish();
    expect(await within(pro).findByText("可在聊天中选择")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull(); // the refusal went with the download it named
  });

  it("cancelling a download shows no error and restores the download button", async () => {
    const runtime = installFakeRuntime({ models: [kCatalog[2]] });
    renderAt("/models");
    await userEvent.click(await within(await screen.findByRole("article", { name: "Qwen3.5 9B" })).findByRole("button", { name: /^下载/ }));
    await userEvent.click(await within(card("Qwen3.5 9B")).findByRole("button", { name: "取消" }));
    expect(await within(card("Qwen3.5 9B")).findByRole("button", { name: /^下载/ })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(runtime.state.pulls).toHaveLength(1);
  });

  it("deletes only after confirmation in the app's dialog", async () => {
    const runtime = installFakeRuntime({ models: [kCatalog[0]], refuse: {} });
    renderAt("/models");
    await userEvent.click(await screen.findByRole("button", { name: "删除模型" }));
    const dialog = screen.getByRole("dialog", { name: "删除模型" });
    expect(dialog.textContent).toContain("删除 Qwen3 1.7B？之后可以重新下载。");
    await userEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(runtime.requests.some((request) => request.url.endsWith("/v1/models/delete"))).toBe(false);

    await userEvent.click(screen.getByRole("button", { name: "删除模型" }));
    await userEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "删除" }));
    expect(await within(card("Qwen3 1.7B")).findByRole("button", { name: "下载 1.2 GB" })).toBeTruthy();
  });

  it("shows a model as being deleted while the runtime holds the deletion", async () => {
    const runtime = installFakeRuntime({ models: [kCatalog[0], kCatalog[2]], holdModelDelete: true });
    renderAt("/models");
    await userEvent.click(await within(await screen.findByRole("article", { name: "Qwen3.5 9B" })).findByRole("button", { name: /^下载/ }));
    await userEvent.click(within(card("Qwen3 1.7B")).getByRole("button", { name: "删除模型" }));
    await userEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "删除" }));
    const lite = card("Qwen3 1.7B");
    expect(await within(lite).findByText("正在删除…")).toBeTruthy();
    expect(within(lite).getByText("当前下载结束后才会删除")).toBeTruthy();
    expect(within(lite).queryByRole("button")).toBeNull();

    runtime.releaseModelDelete();
    expect(await within(lite).findByRole("button", { name: "下载 1.2 GB" })).toBeTruthy();
    expect(within(lite).queryByText("正在删除…")).toBeNull();
  });

  it("a model that is not recommended disappears once deleted", async () => {
    installFakeRuntime({ models: [kCatalog[0], { ...kCatalog[7], installed: true }] });
    renderAt("/models");
    const legacy = await screen.findByRole("article", { name: "Qwen3 4B" });
    await userEvent.click(within(legacy).getByRole("button", { name: "删除模型" }));
    await userEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "删除" }));
    await waitFor(() => expect(cards()).toEqual(["Qwen3 1.7B"]));
  });
});

describe("ModelsPage without the runtime", () => {
  afterEach(() => vi.useRealTimers());

  it("shows the lost connection instead of an empty catalog, and loads once the runtime answers", async () => {
    // The clock runs on by itself; the test jumps over the readiness wait.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const runtime = installFakeRuntime({ models: kCatalog, unreachable: true });
    renderAt("/models");
    await vi.advanceTimersByTimeAsync(7000);
    const notices = await screen.findAllByText("本地服务启动失败，请退出Velmo后重新打开");
    expect(notices).toHaveLength(2); // on the page and in the sidebar
    expect(screen.queryByText(/款精选/)).toBeNull();
    expect(screen.queryByText("这个筛选条件下暂无模型")).toBeNull();
    expect(screen.queryByText("还没有会话")).toBeNull();

    runtime.connect();
    await userEvent.click(screen.getAllByRole("button", { name: "重试" })[0]);
    expect(await screen.findByText("7 款精选")).toBeTruthy();
    expect(screen.queryByText("本地服务启动失败，请退出Velmo后重新打开")).toBeNull();
    await waitFor(() => expect(runtime.requests.filter((request) => request.url.endsWith("/v1/chats"))).toHaveLength(1));
  });
});
