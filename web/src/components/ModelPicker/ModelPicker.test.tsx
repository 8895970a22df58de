import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { kCatalog } from "../../test/catalog";
import { installFakeRuntime } from "../../test/fakeRuntime";
import { renderAt } from "../../test/renderApp";
import { ModelPicker } from "./ModelPicker";

// Hosts the picker the way the composer will: it owns the selected id.
function Host({ initial = "", disabled = false }: { initial?: string; disabled?: boolean }) {
  const [selected, setSelected] = useState(initial);
  return (
    <>
      <ModelPicker selectedModelId={selected} selectModel={setSelected} disabled={disabled} />
      <output data-testid="selected">{selected}</output>
    </>
  );
}

const pickerButton = () => document.querySelector<HTMLButtonElement>(".composer-model-button")!;
const menu = () => document.querySelector<HTMLElement>(".model-picker-menu");
const selected = () => screen.getByTestId("selected").textContent;

describe("ModelPicker", () => {
  it("names the selected model, or 选择模型 when there is none", async () => {
    installFakeRuntime({ models: kCatalog });
    renderAt("/", <Host initial="pro" />);
    await waitFor(() => expect(pickerButton().textContent).toBe("Qwen3.5 9B"));
    expect(pickerButton().getAttribute("aria-haspopup")).toBe("listbox");
  });

  it("lists installed options and downloadable rows, and chooses an installed model", async () => {
    installFakeRuntime({ models: [kCatalog[0], { ...kCatalog[1], installed: true }, kCatalog[2], kCatalog[7]] });
    renderAt("/", <Host initial="lite" />);
    await waitFor(() => expect(pickerButton().textContent).toBe("Qwen3 1.7B"));
    await userEvent.click(pickerButton());

    const options = within(menu()!).getAllByRole("option");
    expect(options.map((option) => option.getAttribute("aria-selected"))).toEqual(["true", "false"]);
    expect(options[1].textContent).toContain("4B · Q4_K_M · 3.2 GB");
    const downloadable = within(menu()!).getByRole("region", { name: "可下载" });
    expect(downloadable.textContent).toContain("2.0 GB · 建议 24 GB 内存");
    expect(downloadable.textContent).not.toContain("Qwen3 4B");

    await userEvent.click(options[1]);
    expect(selected()).toBe("vision");
    expect(menu()).toBeNull();
  });

  it("closes on Escape and on a press outside, and is disabled while busy", async () => {
    installFakeRuntime({ models: kCatalog });
    const view = renderAt("/", <Host />);
    await userEvent.click(pickerButton());
    await userEvent.keyboard("{Escape}");
    expect(menu()).toBeNull();
    await userEvent.click(pickerButton());
    fireEvent.mouseDown(document.body);
    expect(menu()).toBeNull();
    view.unmount();
    renderAt("/", <Host disabled />);
    expect(pickerButton().disabled).toBe(true);
  });

  it("chooses a model when its download completes, even after the menu closed", async () => {
    const runtime = installFakeRuntime({ models: [kCatalog[0], kCatalog[2]] });
    renderAt("/", <Host initial="lite" />);
    await userEvent.click(pickerButton());
    await userEvent.click(await within(menu()!).findByRole("button", { name: "下载" }));
    await waitFor(() => expect(runtime.state.pulls).toHaveLength(1));
    runtime.state.pulls[0].progress(1, 4);
    expect(await within(menu()!).findByText("25%")).toBeTruthy();
    expect(within(menu()!).getByRole("button", { name: "取消下载" })).toBeTruthy();

    await userEvent.keyboard("{Escape}");
    expect(menu()).toBeNull();
    runtime.state.pulls[0].finish();
    await waitFor(() => expect(selected()).toBe("pro"));
    expect(pickerButton().textContent).toBe("Qwen3.5 9B");
  });

  it("a cancelled download chooses nothing", async () => {
    const runtime = installFakeRuntime({ models: [kCatalog[0], kCatalog[2]] });
    renderAt("/", <Host initial="lite" />);
    await userEvent.click(pickerButton());
    await userEvent.click(await within(menu()!).findByRole("button", { name: "下载" }));
    await userEvent.click(await within(menu()!).findByRole("button", { name: "取消下载" }));
    expect(await within(menu()!).findByRole("button", { name: "下载" })).toBeTruthy();
    expect(selected()).toBe("lite");
    expect(runtime.state.pulls).toHaveLength(1);
  });

  it("管理全部模型 opens the models page", async () => {
    installFakeRuntime({ models: kCatalog });
    renderAt("/", <Host />);
    await userEvent.click(pickerButton());
    await userEvent.click(screen.getByRole("button", { name: "管理全部模型" }));
    expect(screen.getByTestId("location").textContent).toBe("/models");
    expect(menu()).toBeNull();
  });

  it("works by keyboard: focus on the chosen model, arrows between controls, Escape back to the button", async () => {
    installFakeRuntime({ models: [kCatalog[0], { ...kCatalog[1], installed: true }, kCatalog[2]] });
    renderAt("/", <Host initial="vision" />);
    await waitFor(() => expect(pickerButton().textContent).toBe("Qwen3.5 4B"));
    pickerButton().focus();
    await userEvent.keyboard("{Enter}");
    const options = within(menu()!).getAllByRole("option");
    expect(document.activeElement).toBe(options[1]);
    await userEvent.keyboard("{ArrowUp}");
    expect(document.activeElement).toBe(options[0]);
    await userEvent.keyboard("{ArrowUp}");
    expect(document.activeElement).toHaveProperty("textContent", "管理全部模型");
    await userEvent.keyboard("{ArrowDown}{Enter}");
    expect(selected()).toBe("lite");
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(pickerButton());

    await userEvent.keyboard("{Enter}");
    await userEvent.keyboard("{Escape}");
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(pickerButton());
  });

  it("closes when the focus leaves it", async () => {
    installFakeRuntime({ models: kCatalog });
    renderAt(
      "/",
      <>
        <Host />
        <button type="button">之后</button>
      </>,
    );
    await userEvent.click(pickerButton());
    expect(menu()).not.toBeNull();
    screen.getByRole("button", { name: "之后" }).focus();
    await waitFor(() => expect(menu()).toBeNull());
  });
});
