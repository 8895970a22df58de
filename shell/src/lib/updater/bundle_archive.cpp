#include "lib/updater/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include "base/system_errors.h"

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

// Nothing in a bundle needs more: programs 0755, everything else less.
constexpr mode_t kModeMask = 0755;

bool hasDotDot(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Relative and without "..": such a path leads only downward.
bool leadsDownward(std::string_view path) { return !path.empty() && path.front() != '/' && !hasDotDot(path); }

Error unsafe(std::string_view path) { return Error("更新包含有不安全的路径：" + std::string(path)); }

// An entry's own path, and where a link entry points, must stay inside. A
// symbolic link's target is taken from the link's own folder; one that
// climbs with ".." could only be judged by what the links it passes through
// point to (`d/e -> ..` makes `d/e/..` the bundle's parent), so it is
// refused. Links that only ever lead downward cannot leave the tree however
// they chain.
Result<void> checkEntry(archive_entry* entry) {
  std::string path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  if (!leadsDownward(path)) return unsafe(path);
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    return leadsDownward(hardlink) ? Result<void>() : unsafe(path);
  }
  auto type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    return target && leadsDownward(target) ? Result<void>() : unsafe(path);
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
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kModeMask);
    if (archive_write_header(writer, entry) != ARCHIVE_OK) return archiveError(writer, "写入更新文件失败");
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copyData(reader, writer); !copied) return copied;
    }
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) return archiveError(writer, "写入更新文件失败");
  }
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

}  // namespace velmo::shell
