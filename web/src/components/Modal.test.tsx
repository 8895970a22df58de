import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { Modal } from "./Modal";

// A page with the dialog's opener, a control beside it, and a fallback.
function Page({ dropOpener = false }: { dropOpener?: boolean }) {
  const [open, setOpen] = useState(false);
  const [openerShown, setOpenerShown] = useState(true);
  const close = () => {
    setOpen(false);
    if (dropOpener) setOpenerShown(false);
  };
  return (
    <>
      <button type="button">之前</button>
      {openerShown && (
        <button type="button" onClick={() => setOpen(true)}>
          打开
        </button>
      )}
      <button type="button" id="fallback">
        备用
      </button>
      {open && (
        <Modal label="对话框" onClose={close} fallbackFocus={() => document.getElementById("fallback")}>
          <input aria-label="名称" autoFocus />
          <button type="button">确定</button>
        </Modal>
      )}
    </>
  );
}

const focusedName = () => (document.activeElement as HTMLElement | null)?.getAttribute("aria-label") ?? document.activeElement?.textContent;

describe("Modal focus", () => {
  it("starts on the control marked autoFocus and keeps Tab and Shift+Tab inside", async () => {
    render(<Page />);
    await userEvent.click(screen.getByRole("button", { name: "打开" }));
    expect(focusedName()).toBe("名称");
    const order: (string | null | undefined)[] = [];
    for (let press = 0; press < 3; press++) {
      await userEvent.tab();
      order.push(focusedName());
    }
    expect(order).toEqual(["确定", "关闭", "名称"]);
    await userEvent.tab({ shift: true });
    expect(focusedName()).toBe("关闭");
  });

  it("takes back focus that lands outside while open", async () => {
    render(<Page />);
    await userEvent.click(screen.getByRole("button", { name: "打开" }));
    act(() => screen.getByRole("button", { name: "之前" }).focus());
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
  });

  it("closes on Escape and gives the focus back to its opener", async () => {
    render(<Page />);
    await userEvent.click(screen.getByRole("button", { name: "打开" }));
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(focusedName()).toBe("打开");
  });

  it("gives the focus to the fallback when the opener has gone", async () => {
    render(<Page dropOpener />);
    await userEvent.click(screen.getByRole("button", { name: "打开" }));
    await userEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("button", { name: "打开" })).toBeNull();
    expect(focusedName()).toBe("备用");
  });
});
