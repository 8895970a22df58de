import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { kCatalog, model } from "../../../test/catalog";
import { installFakeRuntime } from "../../../test/fakeRuntime";
import { renderAt } from "../../../test/renderApp";
import { kSelectedModelKey } from "../../../lib/storageKeys";

const field = () => screen.getByLabelText("问题") as HTMLTextAreaElement;
const sendButton = () => screen.getByRole("button", { name: "发送" }) as HTMLButtonElement;

describe("composer without a usable model", () => {
  it("asks for a download while no model is installed: no attach button, no sending", async () => {
    installFakeRuntime({ models: kCatalog.map((entry) => ({ ...entry, installed: false })) });
    renderAt("/");
    await screen.findByRole("button", { name: "选择一个离线模型" });
    expect(screen.getByText("请先下载一个本地模型，然后再开始对话")).toBeTruthy();
    expect(field().placeholder).toBe("请先从下方选择或下载一个模型");
    expect(screen.queryByRole("button", { name: /添加本地文件/ })).toBeNull();
    fireEvent.change(field(), { target: { value: "你好" } });
    expect(sendButton().disabled).toBe(true);
  });

  it("behaves as without a model until the list has loaded", () => {
    installFakeRuntime({ models: kCatalog });
    renderAt("/");
    expect(screen.getByText("请先下载一个本地模型，然后再开始对话")).toBeTruthy();
    expect(field().placeholder).toBe("请先从下方选择或下载一个模型");
    return waitFor(() => expect(field().placeholder).toBe("输入问题…"));
  });
});

describe("model choice", () => {
  it("replaces a stored choice that is no longer installed by the first installed model", async () => {
    localStorage.setItem(kSelectedModelKey, "pro");
    const installed = [model({ id: "a", name: "甲", installed: false }), model({ id: "b", name: "乙", installed: true }), model({ id: "c", name: "丙", installed: true })];
    installFakeRuntime({ models: installed });
    renderAt("/");
    await waitFor(() => expect(localStorage.getItem(kSelectedModelKey)).toBe("b"));
    // The choice is stored before the picker is drawn again.
    expect(await screen.findByRole("button", { name: /乙/ })).toBeTruthy();
    expect(field().placeholder).toBe("输入问题…");
  });

  it("forgets the choice when nothing is installed", async () => {
    localStorage.setItem(kSelectedModelKey, "lite");
    installFakeRuntime({ models: kCatalog.map((entry) => ({ ...entry, installed: false })) });
    renderAt("/");
    await waitFor(() => expect(localStorage.getItem(kSelectedModelKey)).toBeNull());
  });
});

describe("Enter in the text field", () => {
  it("does not send the text an input method is still composing", async () => {
    const runtime = installFakeRuntime({ models: kCatalog });
    renderAt("/");
    await waitFor(() => expect(field().placeholder).toBe("输入问题…"));
    fireEvent.change(field(), { target: { value: "ni" } });
    fireEvent.keyDown(field(), { key: "Enter", isComposing: true });
    fireEvent.keyDown(field(), { key: "Enter", keyCode: 229 });
    fireEvent.keyDown(field(), { key: "Enter", shiftKey: true });
    expect(field().value).toBe("ni");
    expect(runtime.requests.some((request) => request.method === "POST")).toBe(false);
  });
});
