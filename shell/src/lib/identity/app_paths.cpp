/*
 * Derives the shell's directories from the running executable's link and from GLib's per-user base
 * directories. Only prepareAppDataDir() creates or changes anything on disk; the other functions
 * just compose paths.
 */
#include "lib/identity/app_paths.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/files.h"
#include "base/system_errors.h"
#include "lib/identity/app_identity.h"

namespace velmo::shell {

using base::Error;
using base::Result;

Result<std::string> executableDir() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return Error(base::systemErrorText(errno));
  // readlink writes no terminating NUL, so the string is built from the returned length.
  return base::dirName(std::string(path, static_cast<size_t>(n)));
}

Result<std::string> appDataDir() {
  const char* dataHome = g_get_user_data_dir();
  if (!dataHome || !*dataHome) return Error("无法确定用户数据目录");
  return base::joinPath(dataHome, kAppIdentifier);
}

Result<void> prepareAppDataDir(const std::string& path) {
  if (auto made = base::ensureDir(path, 0700); !made) return made;
  struct stat info {};
  // lstat does not follow a symbolic link, so a link standing in the directory's place fails the
  // next check with ENOTDIR.
  if (::lstat(path.c_str(), &info) != 0) return base::fileError("访问", path, errno);
  if (!S_ISDIR(info.st_mode)) return base::fileError("创建目录", path, ENOTDIR);
  // Someone else's directory is not ours to change (nor to use: the runtime
  // will say so when it cannot write there).
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return {};
  // The mask keeps the owner's bits as they are and clears the others: 0755 becomes 0700, 0550
  // becomes 0500.
  if (::chmod(path.c_str(), info.st_mode & 0700) != 0) return base::fileError("设置权限", path, errno);
  return {};
}

std::string webViewDataDir() {
  return base::joinPath(base::joinPath(g_get_user_data_dir(), kAppIdentifier), "webview");
}

std::string webViewCacheDir() { return base::joinPath(g_get_user_cache_dir(), kAppIdentifier); }

Result<std::string> resourceDir() {
  auto dir = executableDir();
  if (!dir) return dir.error();
  return base::joinPath(*dir, "resources");
}

}  // namespace velmo::shell
