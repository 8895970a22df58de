// Where the shell finds itself and keeps its data. The bundle is one
// directory: velmo, velmo-runtime and velmo-pdf-text side by side, and
// resources/ (the engine, icons) beneath them.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::shell {

// The directory of the running executable, symbolic links resolved.
base::Result<std::string> executableDir();

// The per-user data directory handed to the runtime:
// $XDG_DATA_HOME/<identifier> (~/.local/share/<identifier> by default).
base::Result<std::string> appDataDir();

// Creates the per-user data directory 0700 with its missing parents, and
// takes group and other access away from an existing one of ours: it holds
// the chats, and the web view, which creates folders in it too, would leave
// it 0755.
base::Result<void> prepareAppDataDir(const std::string& path);

// WebKit's own storage (local storage of the page, caches):
// $XDG_DATA_HOME/<identifier>/webview and $XDG_CACHE_HOME/<identifier>.
std::string webViewDataDir();
std::string webViewCacheDir();

// `<executable dir>/resources`.
base::Result<std::string> resourceDir();

}  // namespace velmo::shell
