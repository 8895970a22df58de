/*
 * Files are replaced atomically by writing a temporary file beside the target, syncing it and
 * renaming it over the target; around that stand helpers for reading, directories and path text. A
 * writer is opened, written any number of times and then committed, and one destroyed before its
 * commit removes its temporary file. System call failures mostly come back as Result errors, so
 * errno is saved before any cleanup that could change it. The path functions work on text alone
 * and never touch the disk.
 */
#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/system_errors.h"
#include "base/unique_fd.h"

namespace velmo::base {

namespace {

// Syncing a file does not cover its directory entry, so a rename survives a power loss only once
// the directory is synced too.
Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fileError("打开", dir, errno);
  if (::fsync(fd.get()) != 0) return fileError("同步", dir, errno);
  return {};
}

}  // namespace

// Creates missing parents first, by recursion: for "a/b/c" with nothing there, "a" is made, then
// "a/b", then "a/b/c". An empty path counts as done.
Result<void> ensureDir(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileError("创建目录", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Result<void> s = ensureDir(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another thread or process may create the directory between the stat
  // and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fileError("创建目录", path, errno);
  return {};
}

Result<AtomicFileWriter> AtomicFileWriter::open(const std::string& path, mode_t mode) {
  if (Result<void> s = ensureDir(dirName(path)); !s) return s.error();
  // In the same directory as the target, because rename cannot cross file systems.
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fileError("打开", tmp, errno);
  // A temporary file left over from someone else keeps its own permissions
  // under O_CREAT; the renamed file must have ours.
  if (::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError("设置权限", tmp, err);
  }
  return AtomicFileWriter(path, fd.release());
}

// The moved-from writer holds -1, so its destructor does not delete the temporary file that now
// belongs to this one.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), written_(other.written_) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  // Makes a second call harmless and keeps the destructor from unlinking anything after commit has
  // closed the descriptor.
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink((path_ + ".tmp").c_str());
}

Result<void> AtomicFileWriter::write(std::string_view data) {
  return write(std::span<const std::string_view>(&data, 1));
}

Result<void> AtomicFileWriter::write(std::span<const std::string_view> pieces) {
  // A writer that has failed, been committed or been moved from has no descriptor and refuses
  // further data.
  if (fd_ < 0) return fileError("写入", path_ + ".tmp", EBADF);
  // writev in batches; a short write resumes inside the piece it stopped in.
  std::vector<iovec> batch;
  size_t next = 0;
  size_t offset = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    batch.clear();
    // writev rejects more than IOV_MAX entries, so a longer list takes several rounds.
    for (size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      std::string_view piece = i == next ? pieces[i].substr(offset) : pieces[i];
      if (!piece.empty()) batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    if (batch.empty()) break;
    ssize_t n = ::writev(fd_, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      discard();
      return fileError("写入", path_ + ".tmp", err);
    }
    // Start writing these bytes to the disk now, so that the fsync of
    // commit() waits only for what was written last.
    (void)::sync_file_range(fd_, written_, n, SYNC_FILE_RANGE_WRITE);
    written_ += n;
    auto left = static_cast<size_t>(n);
    // Steps over the pieces written in full and notes where the next one stopped. With pieces of 3
    // and 5 bytes and 5 bytes written, the first is passed, 2 bytes are left, and the next batch
    // starts at offset 2 of the second. Empty pieces are passed too, as 0 >= 0.
    while (next < pieces.size() && left >= pieces[next].size() - offset) {
      left -= pieces[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  return {};
}

// The order matters: the data is synced before the rename, so the target name does not come to
// stand for contents that are not yet on disk. An error from the last step, the directory sync,
// leaves the new file already in place.
Result<void> AtomicFileWriter::commit() {
  std::string tmp = path_ + ".tmp";
  auto fail = [&](const char* verb, const std::string& what) {
    int err = errno;
    discard();
    return fileError(verb, what, err);
  };
  if (fd_ < 0) return fileError("写入", tmp, EBADF);
  if (::fsync(fd_) != 0) return fail("同步", tmp);
  // The descriptor is given up before the result is known, since Linux frees it even when close
  // fails. From here discard() would do nothing, so the failure paths unlink the temporary file
  // themselves.
  if (::close(std::exchange(fd_, -1)) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError("关闭", tmp, err);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError("重命名", tmp, err);
  }
  return syncDir(dirName(path_));
}

Result<void> writeFileAtomic(const std::string& path, std::span<const std::string_view> pieces, mode_t mode) {
  Result<AtomicFileWriter> file = AtomicFileWriter::open(path, mode);
  if (!file) return file.error();
  // Returning early destroys the writer, and the old target stays untouched.
  if (Result<void> s = file->write(pieces); !s) return s;
  return file->commit();
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, std::span<const std::string_view>(&data, 1), mode);
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fileError("打开", path, errno);
  // One below the maximum, because readUpTo computes limit + 1, which would wrap to 0.
  Result<std::string> content = readUpTo(fd.get(), std::numeric_limits<uint64_t>::max() - 1);
  if (!content) return Error::wrap("读取 " + path + " 失败", content.error());
  return content;
}

// Returns at most limit + 1 bytes, so a result longer than limit tells the caller that there was
// more. With a limit of 10, a file of 25 bytes yields 11.
Result<std::string> readUpTo(int fd, uint64_t limit) {
  // Room for what fstat says the file holds and one byte more, which the
  // read that finds the end needs; doubled (from 64 KiB) when it fills.
  struct stat st {};
  uint64_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::string out(static_cast<size_t>(std::min(expected, limit) + 1), '\0');
  size_t filled = 0;
  while (filled <= limit) {
    // A file whose reported size is 0, such as one under /proc, starts with 1 byte of room, then
    // gets 65536, then 131072, never more than limit + 1.
    if (filled == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(limit + 1, std::max<size_t>(filled * 2, 65536))));
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(systemErrorText(errno), ErrorKind::FileSystem);
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return out;
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError("访问", path, errno);
  return static_cast<int64_t>(st.st_size);
}

// False can mean that a first part of the bytes was written.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or a descriptor that accepts nothing would loop forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Follows symbolic links, so a dangling link counts as missing, as does a path that may not be
// searched.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isReadableFile(const std::string& path) {
  // Opening the file makes the kernel check the permissions; a directory also opens read-only, so
  // the type is checked afterwards.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // Here name keeps its leading slashes; with a directory they are dropped, so "/a/" and "/b" give
  // "/a/b".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

// "/a/b/" gives "/a", "/a" gives "/", and "a" or an empty path gives ".".
std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "/a/b/" gives "b", while "/" gives an empty string.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Resolves "." and ".." by text, so "link/.." vanishes even where link is a symbolic link that
// leads elsewhere.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to cancel is kept in a relative path and dropped at the root:
      // "a/../../c" becomes "../c", but "/../c" becomes "/c".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace velmo::base
