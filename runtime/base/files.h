// File helpers with the runtime's data-safety rules: directories 0700, files
// 0600, and whole-file rewrites that a crash can never leave torn.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::base {

// Creates `path` and its missing parents with `mode`.
Result<void> ensureDir(const std::string& path, mode_t mode = 0700);

// Writes `<path>.tmp` (0600), fsyncs it, renames it over `path` and fsyncs the
// directory. The directory is created (0700) when missing. On failure the old
// file is untouched; the .tmp file may be left behind.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file; a missing file is an error of kind NotFound.
Result<std::string> readFile(const std::string& path);

// Size in bytes; a missing file is an error of kind NotFound.
Result<int64_t> fileSize(const std::string& path);
bool pathExists(const std::string& path);

std::string joinPath(std::string_view dir, std::string_view name);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

}  // namespace velmo::base
