#include "lib/updater/bundle_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/system_errors.h"

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

namespace fs = std::filesystem;

// The path's components with "." and ".." resolved; `escapes` is set when
// ".." climbs above the start.
std::vector<std::string> normalizedComponents(std::string_view path, bool& escapes) {
  std::vector<std::string> parts;
  escapes = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) escapes = true;
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

bool hasDotDot(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Error unsafe(std::string_view path) { return Error("更新包含有不安全的路径：" + std::string(path)); }

// An entry's own path, and where a link entry points, must stay inside.
Result<void> checkEntry(archive_entry* entry) {
  std::string path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  if (path.empty() || path.front() == '/' || hasDotDot(path)) return unsafe(path);
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    if (*hardlink == '/' || hasDotDot(hardlink)) return unsafe(path);
    return {};
  }
  auto type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) {
    std::string target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
    if (target.empty() || target.front() == '/') return unsafe(path);
    bool escapes = false;
    std::string parent = base::dirName(path);
    normalizedComponents((parent == "." ? std::string() : parent + "/") + target, escapes);
    if (escapes) return unsafe(path);
    return {};
  }
  if (type != AE_IFREG && type != AE_IFDIR) return Error("更新包含有不支持的文件类型：" + path);
  return {};
}

Error archiveError(archive* handle, std::string_view what) {
  int err = archive_errno(handle);
  std::string detail = err == ENOSPC || err == EDQUOT || err == EIO ? base::systemErrorText(err)
                       : archive_error_string(handle)              ? archive_error_string(handle)
                                                                   : "未知错误";
  return Error(std::string(what) + "：" + detail);
}

Result<void> copyData(archive* reader, archive* writer) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return archiveError(reader, "读取更新包失败");
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      return archiveError(writer, "写入更新文件失败");
    }
  }
}

Result<void> unpackEntries(archive* reader, archive* writer, const std::string& destination) {
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return archiveError(reader, "读取更新包失败");
    if (auto checked = checkEntry(entry); !checked) return checked;
    archive_entry_set_pathname(entry, (destination + "/" + archive_entry_pathname(entry)).c_str());
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (destination + "/" + hardlink).c_str());
    }
    if (archive_write_header(writer, entry) != ARCHIVE_OK) return archiveError(writer, "写入更新文件失败");
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copyData(reader, writer); !copied) return copied;
    }
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) return archiveError(writer, "写入更新文件失败");
  }
}

// Everything unpacked reaches the disk before the swap makes it the app.
Result<void> syncTree(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fileError("打开", dir, errno);
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::fileError("同步", dir, err);
  return {};
}

// Swaps the two directories in one step where the file system allows it;
// elsewhere in two renames, putting the old one back if the second fails.
Result<void> swapDirectories(const std::string& staging, const std::string& installed) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) {
    return Error("Failed to move the new app into place: " + base::systemErrorText(errno));
  }
  std::string parked = staging + ".old";
  if (::rename(installed.c_str(), parked.c_str()) != 0) {
    return Error("Failed to move the new app into place: " + base::systemErrorText(errno));
  }
  if (::rename(staging.c_str(), installed.c_str()) != 0) {
    int err = errno;
    ::rename(parked.c_str(), installed.c_str());
    return Error("Failed to move the new app into place: " + base::systemErrorText(err));
  }
  return {};  // the old bundle stays parked until the caller cleans up
}

}  // namespace

Result<void> unpackBundleArchive(std::string_view bytes, const std::string& destination) {
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  archive* writer = archive_write_disk_new();
  // Entry names were checked above and are written under `destination`, an
  // absolute path; libarchive's own guards stay on behind ours.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  Result<void> result;
  if (archive_read_open_memory(reader, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    result = archiveError(reader, "读取更新包失败");
  } else {
    result = unpackEntries(reader, writer, destination);
  }
  if (archive_write_close(writer) != ARCHIVE_OK && result.ok()) result = archiveError(writer, "写入更新文件失败");
  archive_write_free(writer);
  archive_read_free(reader);
  return result;
}

Result<void> installBundleArchive(std::string_view archive, const std::string& installedDir) {
  std::string parent = base::dirName(installedDir);
  std::string pattern = base::joinPath(parent, "." + base::baseName(installedDir) + ".update-XXXXXX");
  if (!::mkdtemp(pattern.data())) return base::fileError("创建", parent, errno);
  const std::string staging = pattern;
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::remove_all(staging + ".old", ignored);
  };
  Result<void> result = unpackBundleArchive(archive, staging);
  struct stat program {};
  if (result.ok() && (::stat((staging + "/velmo").c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
                      !(program.st_mode & S_IXUSR))) {
    result = Error("更新包里没有 velmo 程序");
  }
  if (result.ok()) result = syncTree(staging);
  if (result.ok()) {
    // Staging directories are made 0700; the bundle keeps its own mode.
    struct stat installed {};
    if (::stat(installedDir.c_str(), &installed) == 0) ::chmod(staging.c_str(), installed.st_mode & 07777);
    result = swapDirectories(staging, installedDir);
  }
  cleanup();  // after a swap, the staging path holds the old bundle
  return result;
}

}  // namespace velmo::shell
