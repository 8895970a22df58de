/*
 * Creates the folder first and checks it afterwards, so a new and an existing one pass the same
 * tests.
 */
#include "engine/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace velmo::engine {

base::Result<void> makePrivateFolder(const std::string& path) {
  if (auto parent = base::ensureDir(base::dirName(path), 0700); !parent) return parent;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::fileError("创建目录", path, errno);
  struct stat st {};
  // lstat, unlike stat, reports a symbolic link itself, which then fails the directory test.
  if (::lstat(path.c_str(), &st) != 0) return base::fileError("读取", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::fileError("创建目录", path, ENOTDIR);
  if (st.st_uid != ::geteuid()) return base::fileError("使用目录", path, EPERM);
  // The mask includes the setgid and sticky bits: 02700 is reset too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return base::fileError("设置权限", path, errno);
  }
  return {};
}

}  // namespace velmo::engine
