import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { resetConnectionForTests } from "../api/connection";
import { resetReadinessForTests } from "../api/readiness";

afterEach(() => {
  cleanup();
  resetConnectionForTests();
  resetReadinessForTests();
  delete window.__VELMO_BRIDGE__;
  delete window.__VELMO_DEV_RUNTIME__;
  localStorage.clear();
});
