#include "models/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace velmo::models {

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> DownloadFile::open(const std::string& path, Mode mode) {
  if (fd_ >= 0) ::close(fd_);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Truncate ? O_TRUNC : O_APPEND);
  path_ = path;
  fd_ = ::open(path.c_str(), flags, 0600);
  if (fd_ < 0) return base::fileError("open", path, errno);
  return {};
}

base::Result<void> DownloadFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fileError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<void> DownloadFile::sync() {
  if (::fdatasync(fd_) != 0) return base::fileError("sync", path_, errno);
  return {};
}

base::Result<void> DownloadFile::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::fileError("close", path_, errno);
  return {};
}

int64_t sizeOrZero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

base::Result<void> removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fileError("remove", path, errno);
  return {};
}

base::Result<void> renameDurably(const std::string& from, const std::string& to) {
  int file = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return base::fileError("open", from, errno);
  int synced = ::fdatasync(file);
  int syncErrno = errno;
  ::close(file);
  if (synced != 0) return base::fileError("sync", from, syncErrno);
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fileError("rename", from, errno);
  std::string dir = base::dirName(to);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);  // best effort: the rename itself has succeeded
    ::close(fd);
  }
  return {};
}

}  // namespace velmo::models
