// The files of an unfinished download: opened 0600, written in whole blocks,
// closed with the close result checked. Every failure is a file-system error
// (never retried) naming the path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  // Flushes the file to stable storage.
  base::Result<void> sync();
  base::Result<void> close();

 private:
  int fd_ = -1;
  std::string path_;
};

// The file's size, or 0 when it does not exist (or cannot be examined).
int64_t sizeOrZero(const std::string& path);

// Removes `path`; a missing file is no error.
base::Result<void> removeIfExists(const std::string& path);

// Syncs `from` to disk, renames it and syncs the directory, so that after a
// crash the new name holds the complete file.
base::Result<void> renameDurably(const std::string& from, const std::string& to);

}  // namespace velmo::models
