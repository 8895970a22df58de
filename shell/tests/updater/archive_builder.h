// Builds gzip tar archives in memory for the installer and updater tests,
// including entries no honest release would hold.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::shell::testing {

struct ArchiveEntry {
  std::string path;
  std::string content;              // regular files
  mode_t type = AE_IFREG;           // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, ...
  mode_t mode = 0644;
  std::string link{};               // symbolic link target
  std::string hardlink{};           // hard link target (type ignored)
};

inline std::string buildArchive(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_set_bytes_in_last_block(writer, 1);  // no padding: a cut archive is really cut
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& spec : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, spec.path.c_str());
    archive_entry_set_filetype(entry, spec.type);
    archive_entry_set_perm(entry, spec.mode);
    if (!spec.link.empty()) archive_entry_set_symlink(entry, spec.link.c_str());
    if (!spec.hardlink.empty()) archive_entry_set_hardlink(entry, spec.hardlink.c_str());
    archive_entry_set_size(entry, spec.type == AE_IFREG && spec.hardlink.empty() ? spec.content.size() : 0);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (spec.type == AE_IFREG && !spec.content.empty()) {
      archive_write_data(writer, spec.content.data(), spec.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// A small bundle of the given version: velmo (executable), the runtime, a
// resources folder with a link inside it (to its neighbour, like the engine's
// library links).
inline std::vector<ArchiveEntry> bundleEntries(const std::string& version) {
  return {
      {"velmo", "#!/bin/sh\necho Velmo " + version + "\n", AE_IFREG, 0755},
      {"velmo-runtime", "runtime " + version, AE_IFREG, 0755},
      {"resources", "", AE_IFDIR, 0755},
      {"resources/engine", "", AE_IFDIR, 0755},
      {"resources/engine/llama-server", "engine", AE_IFREG, 0755},
      {"resources/engine/libggml.so", "", AE_IFLNK, 0777, "llama-server"},
  };
}

}  // namespace velmo::shell::testing
