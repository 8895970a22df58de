// What the shell needs from a desktop window toolkit: one window with a web
// view, the app's URL scheme, the command bridge's message channel, the
// native open-file dialog, opening links with the system and a main loop.
// The GTK + WebKitGTK implementation is in platform/gtk; a macOS one would
// implement the same class.
//
// Everything runs on the main thread unless marked otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/bridge/command_bridge.h"
#include "lib/page/scheme_response.h"

namespace velmo::shell {

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  unsigned backgroundRgb = 0xffffff;
  std::string url;            // the first page
  std::string scheme;         // served by `serveScheme`
  std::string bridgeScriptOrigin;  // the page origin the bridge script is injected into
  std::string bridgeScript;
  std::string dataDir, cacheDir;  // the web view's storage
  std::string iconPath;           // may name no file (a development build)
  bool automation = false;        // let WebKitWebDriver drive the view
};

struct WindowHandlers {
  // A request for `path` under the app scheme.
  std::function<SchemeResponse(std::string_view path)> serveScheme;
  // A bridge message posted by the page at `pageUri`.
  std::function<void(std::string_view pageUri, std::string_view message, const ReplyPtr& reply)> onMessage;
  // A link the page may not open inside the window (another origin, a new
  // window): offered to the system.
  std::function<void(const std::string& url)> onExternalLink;
  // The window is gone; the main loop keeps running until quit().
  std::function<void()> onDestroyed;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // shell globs: "*.txt", "Makefile"
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual base::Result<void> open(const WindowSettings& settings, WindowHandlers handlers) = 0;
  virtual void run() = 0;
  // Ends run(). Any thread.
  virtual void quit() = 0;
  // Runs `task` on the main thread. Any thread.
  virtual void post(std::function<void()> task) = 0;
  // The native single-file open dialog; `done` gets the chosen local path,
  // nothing when cancelled, or the error of a choice that is not local.
  virtual void pickFile(const FileFilter& filter,
                        std::function<void(base::Result<std::optional<std::string>>)> done) = 0;
  virtual base::Result<void> openWithSystem(const std::string& url) = 0;
  // Shows the window in front of the others (another start of the app asked
  // for it), with that start's activation token when it had one.
  virtual void present(const std::string& activationToken) = 0;
  // Dispatches a DOM CustomEvent named `name` with the JSON `detail` on the
  // page's window. Any thread.
  virtual void dispatchPageEvent(const std::string& name, const std::string& detailJson) = 0;
};

// Initialises the toolkit; false when no display is available.
std::unique_ptr<WindowHost> makeWindowHost(int& argc, char**& argv);
bool displayAvailable();

}  // namespace velmo::shell
