/*
 * Fills the window settings from the app's identity constants and its web view folders, without
 * opening a window.
 */
#include "lib/app/app_window.h"

#include <string>

#include "base/origins.h"

#include "lib/bridge/bridge_script.h"
#include "lib/identity/app_identity.h"
#include "lib/identity/app_paths.h"

namespace velmo::shell {

WindowSettings appWindowSettings() {
  WindowSettings settings;
  settings.title = std::string(kWindowTitle);
  settings.width = kWindowWidth;
  settings.height = kWindowHeight;
  settings.minWidth = kWindowMinWidth;
  settings.minHeight = kWindowMinHeight;
  settings.backgroundRgb = kWindowBackground;
  settings.scheme = std::string(kAppScheme);
  settings.bridgeScriptOrigin = std::string(base::kShellSchemeOrigin);
  // Built from the bridge script's origin so that the page and the script share one; a caller that
  // changes either must change both, as the --dev start does.
  settings.url = settings.bridgeScriptOrigin + "/index.html";
  settings.bridgeScript = std::string(kBridgeScript);
  settings.dataDir = webViewDataDir();
  settings.cacheDir = webViewCacheDir();
  return settings;
}

}  // namespace velmo::shell
