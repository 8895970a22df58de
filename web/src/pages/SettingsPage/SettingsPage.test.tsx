import { screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { installFakeRuntime } from "../../test/fakeRuntime";
import { renderAt } from "../../test/renderApp";
import { deviceLine } from "./DeviceCard";

const card = (name: string) => screen.getByRole("region", { name });
const contextChoice = () => screen.getByRole("combobox", { name: "上下文大小" }) as HTMLSelectElement;
const shownLabel = () => contextChoice().selectedOptions[0].textContent;

describe("SettingsPage", () => {
  it("reads 未连接 until the health answer arrives, then shows the runtime", async () => {
    const fake = installFakeRuntime({
      health: { status: "ready", version: "0.1.0-dev", engine_available: true, engine_message: "" },
      unreachable: true,
    });
    renderAt("/settings");
    const runtime = await screen.findByRole("region", { name: "本地运行时" });
    expect(runtime.textContent).toContain("未连接");
    expect(runtime.textContent).toContain("正在等待本地运行时");
    expect(runtime.textContent).toContain("—");
    fake.connect();
    await within(runtime).findByText("运行正常");
    expect(runtime.textContent).toContain("llama.cpp 推理引擎已就绪");
    expect(runtime.textContent).toContain("0.1.0-dev");
    expect(runtime.querySelector(".status-dot")?.className).toContain("ok");
  });

  it("shows the runtime's engine message when the engine is missing", async () => {
    const message = "未找到 llama-server，请重新安装 Velmo";
    installFakeRuntime({ health: { status: "ready", version: "0.1.0", engine_available: false, engine_message: message } });
    renderAt("/settings");
    expect(await within(await screen.findByRole("region", { name: "本地运行时" })).findByText(message)).toBeTruthy();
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

  it("shows no size and keeps the choice disabled when the settings cannot be read", async () => {
    installFakeRuntime({ contextLength: null });
    renderAt("/settings");
    expect(await screen.findByText("无法读取本地推理设置")).toBeTruthy();
    expect(contextChoice().disabled).toBe(true);
    expect(shownLabel()).toBe("—");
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

describe("SettingsPage device", () => {
  const deviceChoice = () => screen.getByRole("combobox", { name: "推理设备" }) as HTMLSelectElement;
  const gpuHealth = {
    status: "ready",
    version: "0.1.0",
    engine_available: true,
    engine_message: "",
    engine_device: "AMD Radeon RX 7600 (RADV NAVI33)",
    engine_device_memory_mib: 8176,
  };

  it("names the GPU with its memory and switches to the CPU on request", async () => {
    const runtime = installFakeRuntime({ health: gpuHealth, contextLength: 16384 });
    renderAt("/settings");
    const device = card("推理设备");
    expect(device.textContent).toContain("推理设备：—");
    await within(device).findByText("推理设备：AMD Radeon RX 7600 (RADV NAVI33)（8 GB 显存）");
    await waitFor(() => expect(deviceChoice().disabled).toBe(false));
    expect(deviceChoice().value).toBe("auto");

    await userEvent.selectOptions(deviceChoice(), "cpu");
    await within(device).findByText("推理设备：CPU");
    expect(deviceChoice().value).toBe("cpu");
    const put = runtime.requests.find((request) => request.method === "PUT");
    // The stored context size goes along unchanged.
    expect(JSON.parse(put?.body ?? "")).toEqual({ context_length: 16384, device: "cpu" });
    expect(shownLabel()).toBe("16K");
  });

  it("shows a refused change and keeps the stored preference", async () => {
    installFakeRuntime({ health: gpuHealth, refuse: { settings: "保存本地设置失败" } });
    renderAt("/settings");
    await waitFor(() => expect(deviceChoice().disabled).toBe(false));
    await userEvent.selectOptions(deviceChoice(), "cpu");
    expect(await within(card("推理设备")).findByRole("alert")).toHaveProperty("textContent", "保存本地设置失败");
    expect(deviceChoice().value).toBe("auto");
  });

  it("keeps the choice disabled while the settings cannot be read", async () => {
    installFakeRuntime({ health: { ...gpuHealth, engine_device: "CPU", engine_device_memory_mib: 0 }, contextLength: null });
    renderAt("/settings");
    await within(card("推理设备")).findByText("推理设备：CPU");
    expect(deviceChoice().disabled).toBe(true);
  });
});

describe("SettingsPage without the runtime", () => {
  it("a runtime lost while the page is open is shown as lost, with its stored size kept", async () => {
    const runtime = installFakeRuntime({ contextLength: 16384 });
    renderAt("/settings");
    await within(card("本地运行时")).findByText("运行正常");
    await waitFor(() => expect(shownLabel()).toBe("16K"));
    runtime.disconnect();
    // A change that cannot be saved is how the page finds out here.
    await userEvent.selectOptions(contextChoice(), "8192");
    await waitFor(() => expect(card("本地运行时").textContent).toContain("未连接"));
    expect(card("本地运行时").textContent).toContain("无法连接本地服务，请退出Velmo后重新打开");
    expect(card("本地运行时").textContent).toContain("—");
    expect(shownLabel()).toBe("16K");
    expect(contextChoice().disabled).toBe(true);
  });

  it("reads everything again once the runtime answers", async () => {
    const runtime = installFakeRuntime({ contextLength: 16384 });
    renderAt("/");
    await waitFor(() => expect(runtime.requests.some((request) => request.url.endsWith("/v1/chats"))).toBe(true));
    runtime.disconnect();
    await userEvent.click(screen.getByRole("link", { name: "设置" }));
    expect(await screen.findByText("无法读取本地推理设置")).toBeTruthy();
    expect(contextChoice().disabled).toBe(true);
    expect(shownLabel()).toBe("—");
    // Why, rather than waiting without end.
    await waitFor(() => expect(card("本地运行时").textContent).toContain("无法连接本地服务，请退出Velmo后重新打开"));
    expect(card("本地运行时").textContent).toContain("未连接");
    expect(card("本地运行时").textContent).not.toContain("正在等待本地运行时");

    runtime.connect();
    await userEvent.click(await screen.findByRole("button", { name: "重试" }));
    await waitFor(() => expect(contextChoice().disabled).toBe(false));
    expect(shownLabel()).toBe("16K");
    expect(screen.queryByText("无法读取本地推理设置")).toBeNull();
    await within(card("本地运行时")).findByText("运行正常");
  });
});

describe("deviceLine", () => {
  it.each([
    [{ engine_device: "llvmpipe (LLVM 15.0.6, 256 bits)", engine_device_memory_mib: 24045 }, "推理设备：llvmpipe (LLVM 15.0.6, 256 bits)（23.5 GB 显存）"],
    [{ engine_device: "GPU A + GPU B", engine_device_memory_mib: 12288 }, "推理设备：GPU A + GPU B（12 GB 显存）"],
    [{ engine_device: "CPU", engine_device_memory_mib: 0 }, "推理设备：CPU"],
    [{ engine_device: "", engine_device_memory_mib: 0 }, "推理设备：正在检测…"],
    [{}, "推理设备：正在检测…"],
    [{ engine_available: false, engine_device: "" }, "推理设备：—"],
  ])("%j reads %s", (device, line) => {
    const health = { status: "ready", version: "", engine_available: true, engine_message: "", ...device };
    expect(deviceLine(health)).toBe(line);
  });
});
