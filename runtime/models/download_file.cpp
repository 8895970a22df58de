/*
 * Writes the files of an unfinished download and finds, measures, removes and renames them.
 * Received pieces go through BlockWriter into DownloadFile, and renameDurably gives a file its new
 * name. Because the pieces keep fixed names beside the target, partBytes can count earlier
 * progress from the directory alone.
 */
#include "models/download_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace velmo::models {

// A close error is lost here, so a writer that must know its data arrived calls close() itself.
DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> DownloadFile::open(const std::string& path, Mode mode) {
  if (fd_ >= 0) ::close(fd_);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Truncate ? O_TRUNC : O_APPEND);
  path_ = path;
  fd_ = ::open(path.c_str(), flags, 0600);
  if (fd_ < 0) return base::fileError("打开", path, errno);
  return {};
}

base::Result<void> DownloadFile::write(std::string_view data) {
  // A write may take only part of the data; the loop goes on with the rest and repeats a call that
  // a signal interrupted.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fileError("写入", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void DownloadFile::startWriteback(int64_t offset, int64_t length) {
#ifdef __linux__
  ::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

base::Result<void> DownloadFile::sync() {
  if (::fdatasync(fd_) != 0) return base::fileError("同步", path_, errno);
  return {};
}

base::Result<void> DownloadFile::close() {
  int fd = fd_;
  // Cleared before closing so that the destructor cannot close the same number again, even when
  // this close fails.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return base::fileError("关闭", path_, errno);
  return {};
}

namespace {

constexpr size_t kBlockBytes = 512 * 1024;
constexpr auto kBlockWait = std::chrono::milliseconds(250);

}  // namespace

base::Result<void> BlockWriter::add(std::string_view piece) {
  while (!piece.empty()) {
    if (block_.empty()) {
      block_.reserve(kBlockBytes);
      // The clock starts with a block's first byte, not with the previous write.
      started_ = std::chrono::steady_clock::now();
    }
    // With 500 KiB gathered, a 20 KiB piece fills the block with 12 KiB, which is written, and the
    // other 8 KiB begin the next one.
    size_t take = std::min(piece.size(), kBlockBytes - block_.size());
    block_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (block_.size() == kBlockBytes) {
      if (auto written = flush(); !written) return written;
    }
  }
  // Age is checked only when a piece arrives, so a stalled connection writes nothing until the
  // next add() or flush().
  if (!block_.empty() && std::chrono::steady_clock::now() - started_ >= kBlockWait) return flush();
  return {};
}

base::Result<void> BlockWriter::flush() {
  if (block_.empty()) return {};
  auto written = file_.write(block_);
  size_t size = block_.size();
  // The block is emptied even if the write failed, so a later flush() does not write the same
  // bytes twice. onBlock_ hears only of successful writes.
  block_.clear();
  if (!written) return written;
  onBlock_(size);
  return {};
}

int64_t sizeOrZero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> chunkFilesOf(const std::string& part) {
  std::vector<std::string> paths;
  const std::string dir = base::dirName(part);
  const std::string prefix = base::baseName(part) + ".chunk-";
  DIR* listing = ::opendir(dir.c_str());
  // A directory that cannot be opened looks like one without chunks.
  if (!listing) return paths;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name.starts_with(prefix)) paths.push_back(base::joinPath(dir, name));
  }
  ::closedir(listing);
  return paths;
}

int64_t partBytes(const std::string& part) {
  int64_t total = sizeOrZero(part);
  for (const std::string& chunk : chunkFilesOf(part)) total += sizeOrZero(chunk);
  return total;
}

base::Result<void> removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fileError("删除", path, errno);
  return {};
}

base::Result<void> renameDurably(const std::string& from, const std::string& to) {
  int file = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return base::fileError("打开", from, errno);
  int synced = ::fdatasync(file);
  // Saved at once, because close() may overwrite errno before the error is built.
  int syncErrno = errno;
  ::close(file);
  if (synced != 0) return base::fileError("同步", from, syncErrno);
  // Comes after the sync; the other way round, a crash could leave the final name on incomplete
  // data. An existing `to` is replaced.
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fileError("重命名", from, errno);
  std::string dir = base::dirName(to);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);  // best effort: the rename itself has succeeded
    ::close(fd);
  }
  return {};
}

}  // namespace velmo::models
