/*
 * Derives the program's own location from /proc/self/exe and the per-user directories from GLib's
 * XDG lookups, each extended by the app identifier.
 */
#include "lib/app_paths.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/system_errors.h"
#include "lib/app_identity.h"

namespace velmo::shell {

using base::Error;
using base::Result;

Result<std::string> executableDir() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return Error(base::systemErrorText(errno));
  // readlink writes no terminating null byte, so the string is built from the returned length.
  return base::dirName(std::string(path, static_cast<size_t>(n)));
}

Result<std::string> appDataDir() {
  const char* dataHome = g_get_user_data_dir();
  if (!dataHome || !*dataHome) return Error("无法确定用户数据目录");
  return base::joinPath(dataHome, kAppIdentifier);
}

std::string webViewDataDir() {
  // Lies inside the directory appDataDir() names, so the runtime's data and WebKit's share one
  // parent.
  return base::joinPath(base::joinPath(g_get_user_data_dir(), kAppIdentifier), "webview");
}

std::string webViewCacheDir() { return base::joinPath(g_get_user_cache_dir(), kAppIdentifier); }

Result<std::string> resourceDir() {
  auto dir = executableDir();
  if (!dir) return dir.error();
  return base::joinPath(*dir, "resources");
}

}  // namespace velmo::shell
