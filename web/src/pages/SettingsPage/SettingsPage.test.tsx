import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeRuntime } from "../../test/fakeRuntime";
import { renderAt } from "../../test/renderApp";

const card = (name: string) => screen.getByRole("region", { name });
const contextChoice = () => screen.getByRole("combobox", { name: "上下文大小" }) as HTMLSelectElement;
const shownLabel = () => contextChoice().selectedOptions[0].textContent;

describe("SettingsPage", () => {
  it("reads 未连接 until the health answer arrives, then shows the runtime", async () => {
    installFakeRuntime({ health: { status: "ready", version: "0.1.0-dev", engine_available: true, engine_message: "" } });
    renderAt("/settings");
    const runtime = card("本地运行时");
    expect(runtime.textContent).toContain("未连接");
    expect(runtime.textContent).toContain("正在等待本地运行时");
    expect(runtime.textContent).toContain("—");
    await within(runtime).findByText("运行正常");
    expect(runtime.textContent).toContain("llama.cpp 推理引擎已就绪");
    expect(runtime.textContent).toContain("0.1.0-dev");
    expect(runtime.querySelector(".status-dot")?.className).toContain("ok");
  });

  it("shows the runtime's engine message when the engine is missing", async () => {
    const message = "未找到 llama-server，请重新安装 Velmo";
    installFakeRuntime({ health: { status: "ready", version: "0.1.0", engine_available: false, engine_message: message } });
    renderAt("/settings");
    expect(await within(card("本地运行时")).findByText(message)).toBeTruthy();
    expect(card("本地运行时").textContent).toContain("运行正常");
  });

  it("shows the stored size only after the runtime's answer", async () => {
    const runtime = installFakeRuntime({ contextLength: 16384 });
    renderAt("/settings");
    await waitFor(() => expect(contextChoice().disabled).toBe(false));
    expect(shownLabel()).toBe("16K");
    expect(Array.from(contextChoice().options).map((option) => option.textContent)).toEqual(["8K", "16K", "32K", "64K"]);

    await userEvent.selectOptions(contextChoice(), "65536");
    await waitFor(() => expect(shownLabel()).toBe("64K"));
    const put = runtime.requests.find((request) => request.method === "PUT");
    expect(JSON.parse(put?.body ?? "")).toEqual({ context_length: 65536 });
  });

  it("shows a refused change under the choice and keeps the stored value", async () => {
    installFakeRuntime({ refuse: { settings: "上下文大小仅支持 8K、16K、32K 或 64K" } });
    renderAt("/settings");
    await waitFor(() => expect(contextChoice().disabled).toBe(false));
    await userEvent.selectOptions(contextChoice(), "8192");
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "上下文大小仅支持 8K、16K、32K 或 64K");
    expect(shownLabel()).toBe("32K");
  });

  it("keeps the choice disabled at 32K when the settings cannot be read", async () => {
    installFakeRuntime({ contextLength: null });
    renderAt("/settings");
    expect(await screen.findByText("无法读取本地推理设置")).toBeTruthy();
    expect(contextChoice().disabled).toBe(true);
    expect(shownLabel()).toBe("32K");
  });

  it("shows v0.1.0 outside the shell and the shell's version inside it", async () => {
    installFakeRuntime();
    const view = renderAt("/settings");
    expect(card("关于").textContent).toContain("v0.1.0");
    view.unmount();

    const invoke = vi.fn(async (command: string) =>
      command === "runtime_connection" ? { base_url: "http://127.0.0.1:11588", token: "" } : "0.1.1",
    );
    window.__VELMO_BRIDGE__ = { invoke };
    renderAt("/settings");
    await waitFor(() => expect(card("关于").textContent).toContain("v0.1.1"));
    expect(invoke).toHaveBeenCalledWith("app_version", undefined);
  });
});

describe("SettingsPage without the runtime", () => {
  it("reads everything again once the runtime answers", async () => {
    const runtime = installFakeRuntime({ contextLength: 16384 });
    renderAt("/");
    await waitFor(() => expect(runtime.requests.some((request) => request.url.endsWith("/v1/chats"))).toBe(true));
    runtime.disconnect();
    await userEvent.click(screen.getByRole("link", { name: "设置" }));
    expect(await screen.findByText("无法读取本地推理设置")).toBeTruthy();
    expect(contextChoice().disabled).toBe(true);
    expect(card("本地运行时").textContent).toContain("未连接");

    runtime.connect();
    await userEvent.click(await screen.findByRole("button", { name: "重试" }));
    await waitFor(() => expect(contextChoice().disabled).toBe(false));
    expect(shownLabel()).toBe("16K");
    expect(screen.queryByText("无法读取本地推理设置")).toBeNull();
    await within(card("本地运行时")).findByText("运行正常");
  });
});
