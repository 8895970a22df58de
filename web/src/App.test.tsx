import { act, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useNavigate } from "react-router";
import type { NavigateFunction } from "react-router";
import { AppRoutes } from "./App";
import { useModelsStore } from "./stores/modelsStore";
import { kCatalog } from "./test/catalog";
import { installFakeRuntime } from "./test/fakeRuntime";
import { renderAt } from "./test/renderApp";

let navigate: NavigateFunction = () => undefined;
function NavigateProbe() {
  navigate = useNavigate();
  return null;
}

function renderRoutes(path: string) {
  return renderAt(
    path,
    <>
      <AppRoutes />
      <NavigateProbe />
    </>,
  );
}

describe("routes", () => {
  const unknownPaths = ["/nowhere/at/all", "/SETTINGS", "/settings/", "/Models", "/c/abc/", "/C/abc", "/c/"];
  for (const path of unknownPaths) {
    it(`replaces ${path} by / with the welcome state`, async () => {
      installFakeRuntime({ models: kCatalog });
      renderRoutes(path);
      expect(screen.getByTestId("location").textContent).toBe("/");
      expect(screen.getByText("有什么想问的？")).toBeTruthy();
    });
  }

  it("keeps one chat page instance between / and /c/:chatId, and a new one after /models", async () => {
    installFakeRuntime({ models: kCatalog });
    renderRoutes("/");
    const first = document.querySelector(".chat-page");
    act(() => void navigate("/c/123"));
    expect(document.querySelector(".chat-page")).toBe(first);
    // The models page is loaded on first need; the chat page stays until it is there.
    act(() => void navigate("/models"));
    await waitFor(() => expect(document.querySelector(".chat-page")).toBeNull());
    act(() => void navigate("/c/123"));
    expect(document.querySelector(".chat-page")).not.toBe(first);
  });

  const welcomeCases = [
    { name: "no model installed", installed: false, offered: true },
    { name: "a model installed", installed: true, offered: false },
  ];
  for (const { name, installed, offered } of welcomeCases) {
    it(`offers 选择一个离线模型 on the welcome page: ${name}`, async () => {
      installFakeRuntime({ models: kCatalog.map((model, index) => ({ ...model, installed: installed && index === 0 })) });
      renderRoutes("/");
      await waitFor(() => expect(useModelsStore.getState().models).toHaveLength(kCatalog.length));
      expect(screen.queryByRole("button", { name: "选择一个离线模型" }) !== null).toBe(offered);
    });
  }
});
