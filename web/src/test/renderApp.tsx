// Renders the interface's routes at a path, with the current location shown
// in a test element so that navigation can be asserted.

import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { AppRoutes } from "../App";

function LocationProbe() {
  const { pathname } = useLocation();
  return <output data-testid="location">{pathname}</output>;
}

export function renderAt(path: string, content: ReactNode = <AppRoutes />) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      {content}
      <LocationProbe />
    </MemoryRouter>,
  );
}
