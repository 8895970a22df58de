// File helpers with the runtime's data-safety rules: directories 0700, files
// 0600, and whole-file rewrites that a crash can never leave torn.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::base {

// Creates `path` and its missing parents with `mode`.
Result<void> ensureDir(const std::string& path, mode_t mode = 0700);

// Writes `<path>.tmp` (0600), fsyncs it, renames it over `path` and fsyncs the
// directory. The directory is created (0700) when missing. On failure the old
// file is untouched and the .tmp file removed.
//
// The fixed ".tmp" name is opened with O_TRUNC, so two writers of one path
// must never run at once. None do: in the runtime every file has one writer
// at a time (chats.json under the chat store's save lock, settings.json under
// the settings lock, each attachment under a new random name), and a second
// runtime cannot open the same data directory (kRuntimeLockFile).
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same for a file given as pieces in order, written without joining them.
Result<void> writeFileAtomic(const std::string& path, std::span<const std::string_view> pieces,
                             mode_t mode = 0600);

// writeFileAtomic for content that arrives in parts: open, write as often as
// needed, commit. Dropped without commit (or after a failure), the temporary
// file is removed and the old file stays as it was.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> open(const std::string& path, mode_t mode = 0600);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  ~AtomicFileWriter();

  Result<void> write(std::string_view data);
  Result<void> write(std::span<const std::string_view> pieces);
  // fsync, rename over the path, fsync the directory.
  Result<void> commit();

 private:
  AtomicFileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void discard();

  std::string path_;
  int fd_ = -1;
  off_t written_ = 0;
};

// Writes all of `bytes` to the descriptor `fd`, going on after a short write
// or an interruption; false once a write fails (what is left stays
// unwritten). For log lines and relayed output, whose writers have nowhere
// to report a failure.
bool writeAll(int fd, std::string_view bytes);

// The whole file; a missing file is an error of kind NotFound.
Result<std::string> readFile(const std::string& path);

// What the open descriptor `fd` holds from its offset on: read to its end,
// or until more than `limit` bytes came, and then limit + 1 bytes, which
// tells a file larger than the limit (or one that grew). A failed read is an
// error of kind FileSystem, the system's text alone. For a file that may be
// anything (one the user picked), the caller opens it without waiting and
// checks what it is first: a device such as /dev/zero never ends.
Result<std::string> readUpTo(int fd, uint64_t limit);

// Size in bytes; a missing file is an error of kind NotFound.
Result<int64_t> fileSize(const std::string& path);
bool pathExists(const std::string& path);
// A regular file this process can open for reading.
bool isReadableFile(const std::string& path);

std::string joinPath(std::string_view dir, std::string_view name);
// Lexical cleaning of a slash-separated path: repeated slashes, "." and
// ".." elements resolved ("a/../b" is "b", "/../x" is "/x", "../x" stays);
// "" becomes ".". The file system is not asked, links are not followed.
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

}  // namespace velmo::base
