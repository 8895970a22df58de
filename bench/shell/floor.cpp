// The window benchmark's floor: the least a GTK 3 + WebKitGTK program set up
// exactly like velmo can show. It opens velmo's own window host (the same
// toolkit flags: no graphics driver, CPU drawing, its own web context with
// data and cache folders, the app scheme with its security policy, the
// bridge script) with velmo's window settings, and serves one static page:
// the interface's background (sidebar beside the main panel) and one line of
// text in the interface's type face. No runtime, no script, no React; what
// velmo takes beyond this is the interface's own cost.
//
// Usage: velmo-window-floor (ends on SIGTERM or when the window is closed).
#include <string>
#include <string_view>
#include <utility>

#include "lib/app/app_window.h"
#include "lib/page/content_security_policy.h"
#include "lib/platform/window_host.h"

namespace {

using namespace velmo::shell;

// The interface's layout colours and font (web/src/styles: tokens.css,
// layout.css, sidebar.css).
constexpr char kPage[] = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<title>Velmo · 放心问，只在本机答</title>
<style>
html, body { height: 100%; margin: 0; }
body {
  display: flex; background: #f7f7f5; color: #20201e; font-size: 0.875rem; line-height: 1.5;
  font-family: Inter, "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", system-ui, sans-serif;
}
aside { box-sizing: border-box; width: 252px; background: #f2f2ef; border-right: 1px solid #e8e7e3; }
main { flex: 1; background: #fbfbfa; display: flex; align-items: center; justify-content: center; }
</style>
</head>
<body><aside></aside><main><p>对话在你的电脑上完成，不上传云端。</p></main></body>
</html>
)";


}  // namespace

int main(int argc, char** argv) {
  WindowHost* host = makeWindowHost(argc, argv).release();
  if (!host) return 1;
  WindowHandlers handlers;
  handlers.serveScheme = [](std::string_view) {
    return SchemeResponse{200, "text/html", kPage, {{"Content-Security-Policy", contentSecurityPolicy()}}};
  };
  handlers.onMessage = [](std::string_view, std::string_view, const ReplyPtr& reply) { reply->reject("no commands"); };
  handlers.onDestroyed = [host] { host->quit(); };
  if (!host->open(appWindowSettings(), std::move(handlers))) return 1;
  host->run();
  return 0;
}
