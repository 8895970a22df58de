import { execFile } from "node:child_process";
import { resolve } from "node:path";
import { promisify } from "node:util";
import { act, screen } from "@testing-library/react";
import type { Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, onTestFinished, vi } from "vitest";
import { kSelectedModelKey } from "./lib/storageKeys";
import { startInterface } from "./startInterface";
import { opensAtStartScreen } from "./startScreen";
import { kCatalog } from "./test/catalog";
import { installFakeRuntime } from "./test/fakeRuntime";

let root: Root | undefined;
let startScreen = "";

// Rendered in a process of its own (see the script).
beforeAll(async () => {
  const script = resolve(import.meta.dirname, "../scripts/startScreenForTests.mjs");
  startScreen = (await promisify(execFile)(process.execPath, [script], { maxBuffer: 1 << 24 })).stdout;
}, 120_000);

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.replaceChildren();
  window.location.hash = "";
});

/** A page document as the build writes it: the start screen in an inert root. */
function builtPage(): HTMLElement {
  const element = document.createElement("div");
  element.id = "root";
  element.setAttribute("inert", "");
  element.innerHTML = startScreen;
  document.body.append(element);
  return element;
}

/** Every error React reports while the interface starts: mismatches are logged, recoveries reported. */
function collectErrors(): unknown[][] {
  const errors: unknown[][] = [];
  vi.spyOn(console, "error").mockImplementation((...args) => void errors.push(args));
  const onError = (event: ErrorEvent) => void errors.push([event.error ?? event.message]);
  window.addEventListener("error", onError);
  onTestFinished(() => window.removeEventListener("error", onError));
  return errors;
}

async function start(element: HTMLElement) {
  await act(async () => {
    root = startInterface(element);
  });
}

describe("opensAtStartScreen", () => {
  const cases: [string, boolean][] = [
    ["", true],
    ["#", true],
    ["#/", true],
    ["#/?from=update", true],
    ["#/models", false],
    ["#/settings", false],
    ["#/c/0123456789abcdef01234567", false],
    ["#/nowhere", false],
  ];
  for (const [hash, expected] of cases) {
    it(`${JSON.stringify(hash)}: ${expected}`, () => expect(opensAtStartScreen(hash)).toBe(expected));
  }
});

describe("taking over the start screen drawn at build time", () => {
  // What the page may find when its script runs: the runtime not answering
  // yet, inside or outside the shell, with a model chosen in an earlier run.
  const settings = [
    { name: "in a browser, the runtime silent", prepare: () => undefined },
    {
      name: "inside the shell, the runtime silent",
      prepare: () => (window.__VELMO_BRIDGE__ = { invoke: () => new Promise<never>(() => undefined) }),
    },
    { name: "with a model chosen before", prepare: () => localStorage.setItem(kSelectedModelKey, "lite") },
  ];
  for (const { name, prepare } of settings) {
    it(`reuses every element without a mismatch, then makes it live: ${name}`, async () => {
      vi.stubGlobal("fetch", () => new Promise<never>(() => undefined));
      prepare();
      const element = builtPage();
      const drawn = element.innerHTML;
      const field = element.querySelector("textarea");
      const errors = collectErrors();

      await start(element);

      expect(errors).toEqual([]);
      // Taken over, not drawn anew: the same nodes, the same markup.
      expect(element.querySelector("textarea")).toBe(field);
      expect(element.innerHTML).toBe(drawn);
      expect(element.hasAttribute("inert")).toBe(false);
    });
  }

  it("fills in the chat list and the models once the runtime answers", async () => {
    installFakeRuntime({ models: kCatalog, chats: [] });
    const element = builtPage();
    const errors = collectErrors();
    await start(element);
    expect(await screen.findByRole("button", { name: /Qwen3 1\.7B/ })).toBeTruthy();
    expect(screen.getByLabelText<HTMLTextAreaElement>("问题").placeholder).toBe("输入问题…");
    expect(errors).toEqual([]);
  });

  it("draws another page from scratch over the start screen", async () => {
    installFakeRuntime({ models: kCatalog });
    window.location.hash = "#/settings";
    const element = builtPage();
    const errors = collectErrors();
    await start(element);
    expect(await screen.findByRole("heading", { name: "设置" })).toBeTruthy();
    expect(element.querySelector(".welcome")).toBeNull();
    expect(element.hasAttribute("inert")).toBe(false);
    expect(errors).toEqual([]);
  });
});
