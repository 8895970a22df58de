// Refuses a download at once when the models directory's file system cannot
// hold what is still missing, instead of failing hours later on a full disk.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmo::models {

// "0 B", "512 B", "1.0 KB", "10 KB", "3.2 GB": the way the interface shows sizes.
std::string formatBytes(int64_t count);

// The free space a download of a `size`-byte file to `part` still needs,
// counting what unfinished pieces already hold. A parallel download needs
// the pieces and the assembled file side by side.
int64_t bytesStillNeeded(const std::string& part, int64_t size, bool parallel);

// Fails with "磁盘空间不足：还需要约 <size> 可用空间" (a file-system error,
// not retried) when `dir` has less room than `needed`. When the free space
// cannot be determined the download goes ahead.
base::Result<void> ensureDiskSpace(const std::string& dir, int64_t needed, int64_t reclaimable);

}  // namespace velmo::models
