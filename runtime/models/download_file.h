// The files of an unfinished download: opened 0600, written in whole blocks,
// closed with the close result checked. Every failure is a file-system error
// (never retried) naming the path.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::models {

class DownloadFile {
 public:
  enum class Mode { Truncate, Append };

  DownloadFile() = default;
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  base::Result<void> open(const std::string& path, Mode mode);
  bool isOpen() const { return fd_ >= 0; }
  base::Result<void> write(std::string_view data);
  // Asks the system to start writing [offset, offset + length) to disk
  // without waiting, so that a later sync() has little left to do.
  void startWriteback(int64_t offset, int64_t length);
  // Flushes the file to stable storage.
  base::Result<void> sync();
  base::Result<void> close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Gathers the pieces a connection delivers (often a few KiB each) into
// blocks of up to 512 KiB, so that every file write and every progress report
// covers a whole block. A block that has been gathering for 250 ms is written
// as it is, so a slow connection still shows progress. Callers flush() before
// they stop, so nothing received is lost when a transfer breaks.
class BlockWriter {
 public:
  using OnBlock = std::function<void(size_t written)>;
  BlockWriter(DownloadFile& file, OnBlock onBlock) : file_(file), onBlock_(std::move(onBlock)) {}

  base::Result<void> add(std::string_view piece);
  base::Result<void> flush();

 private:
  DownloadFile& file_;
  OnBlock onBlock_;
  std::string block_;
  std::chrono::steady_clock::time_point started_;
};

// The file's size, or 0 when it does not exist (or cannot be examined).
int64_t sizeOrZero(const std::string& path);

// Paths of every "<part>.chunk-*" file beside `part`, in no particular
// order. Matched by name prefix rather than a glob pattern, so a data
// directory whose path holds '[', '*' or '?' still finds its pieces.
std::vector<std::string> chunkFilesOf(const std::string& part);

// What `part` and its chunks hold together: the bytes an unfinished
// download of it keeps ("<part>.assembling" is made again from the chunks).
int64_t partBytes(const std::string& part);

// Removes `path`; a missing file is no error.
base::Result<void> removeIfExists(const std::string& path);

// Syncs `from` to disk, renames it and syncs the directory, so that after a
// crash the new name holds the complete file.
base::Result<void> renameDurably(const std::string& from, const std::string& to);

}  // namespace velmo::models
