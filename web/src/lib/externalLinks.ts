// Which addresses in an answer lead outside the interface: the schemes the
// system opens (the shell's `open_url` command takes exactly these).

const kExternalSchemes = ["http:", "https:", "mailto:", "tel:"];

export function isExternalUrl(href: string): boolean {
  try {
    return kExternalSchemes.includes(new URL(href).protocol);
  } catch {
    return false;
  }
}
