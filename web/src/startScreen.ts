// The start screen: what the interface draws at "/" before the runtime has
// answered (the frame, the sidebar with its empty list, the welcome page and
// the composer). The build draws it into the page document (prerender.tsx),
// so that the window shows it as soon as the page is parsed; the script then
// takes it over (startInterface.tsx).

export const kStartScreenPath = "/";

/** Whether a document whose address has this fragment opens at the start screen. */
export function opensAtStartScreen(hash: string): boolean {
  const path = hash.replace(/^#/, "").split(/[?#]/)[0];
  return path === "" || path === kStartScreenPath;
}
