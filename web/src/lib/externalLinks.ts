// Links that leave the interface: which addresses count, and handing one to
// the shell, which opens it with the system.

import { invokeShell } from "../api/bridge";

export const kOpenUrlCommand = "open_url";

const kExternalSchemes = ["http:", "https:", "mailto:", "tel:"];

export function isExternalUrl(href: string): boolean {
  try {
    return kExternalSchemes.includes(new URL(href).protocol);
  } catch {
    return false;
  }
}

export function openWithShell(href: string): void {
  void invokeShell(kOpenUrlCommand, { url: href }).catch(() => undefined);
}
