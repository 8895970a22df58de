// Injected by the shell at document start into its own pages only
// (velmo://localhost), top frame only. Defines the command bridge the
// interface calls and the link rule: links meant for a new window, or clicked
// with Ctrl or Shift, open with the system instead of inside the app.
(() => {
  "use strict";
  const handler = window.webkit.messageHandlers.velmo;
  const post = handler.postMessage.bind(handler);

  // invoke(command, args) -> Promise of the command's JSON answer. The shell
  // answers with JSON text, parsed here, or rejects with the error's text.
  const invoke = (command, args) => {
    if (typeof command !== "string") return Promise.reject(new Error("桌面命令名必须是文本"));
    let message;
    try {
      message = JSON.stringify({ command, args: args === undefined ? {} : args });
    } catch (failure) {
      return Promise.reject(new Error("桌面命令参数无法转成 JSON"));
    }
    return post(message).then(
      (text) => (text === undefined || text === "" ? null : JSON.parse(text)),
      (failure) => Promise.reject(new Error(typeof failure === "string" ? failure : String(failure?.message ?? failure))),
    );
  };

  Object.defineProperty(window, "__VELMO_BRIDGE__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  const kSystemSchemes = ["http:", "https:", "mailto:", "tel:"];
  document.addEventListener(
    "click",
    (event) => {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
      const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
      if (!link) return;
      const newWindow = link.target === "_blank" || event.ctrlKey || event.shiftKey;
      if (!newWindow) return;
      let url;
      try {
        url = new URL(link.href, document.baseURI);
      } catch {
        return;
      }
      if (!kSystemSchemes.includes(url.protocol)) return;
      event.preventDefault();
      invoke("open_url", { url: url.href }).catch(() => undefined);
    },
    true,
  );
})();
