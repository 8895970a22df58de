// The ZIP side of Office files: an opened archive, its members by exact name
// or by prefix and suffix, and bounded streaming reads of one member.
//
// Reads are bounded twice: at most kMemberReadLimit decompressed bytes per
// member, and at most kArchiveReadLimit over the whole archive, so an archive
// of thousands of highly compressed members cannot keep a request busy for
// minutes. Used by the Office readers only; one archive per call, no sharing.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmo::documents {

inline constexpr uint64_t kMemberReadLimit = 8u << 20;
inline constexpr uint64_t kArchiveReadLimit = 256u << 20;

struct ZipMember {
  zip_uint64_t index = 0;
  std::string name;
};

class ZipArchive {
 public:
  // `readBudget`: decompressed bytes that all reads together may take.
  static base::Result<std::unique_ptr<ZipArchive>> open(const std::string& path,
                                                        uint64_t readBudget = kArchiveReadLimit);
  // Reads an archive held in memory; `bytes` must outlive the archive.
  static base::Result<std::unique_ptr<ZipArchive>> openBytes(std::string_view bytes,
                                                             uint64_t readBudget = kArchiveReadLimit);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Every member, in archive order.
  const std::vector<ZipMember>& members() const { return members_; }

  // Decompresses the member and hands it over in chunks, stopping silently
  // after kMemberReadLimit bytes or when the archive's budget is spent.
  using ChunkSink = std::function<bool(std::string_view chunk)>;  // false: stop
  base::Result<void> readMember(const ZipMember& member, const ChunkSink& sink);

 private:
  ZipArchive(zip_t* archive, uint64_t readBudget);
  zip_t* archive_;
  std::vector<ZipMember> members_;
  uint64_t budgetLeft_;
};

// The first member whose name equals `name` exactly.
std::optional<ZipMember> zipFile(const ZipArchive& archive, std::string_view name);

// Members whose names start with `prefix` and end with `suffix`, ordered by
// numberedPath (ties keep archive order).
std::vector<ZipMember> numberedMembers(const ZipArchive& archive, std::string_view prefix,
                                       std::string_view suffix);

// The number in the last path element once non-digits are stripped from both
// of its ends ("ppt/slides/slide12.xml" -> 12); 0 when that is not a number.
int64_t numberedPath(std::string_view path);

}  // namespace velmo::documents
