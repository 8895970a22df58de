/*
 * Works out how many bytes a download still has to write, compares that with the free space of the
 * target directory, and words the refusal with a readable size. pullArtifact calls
 * bytesStillNeeded first and hands the result to ensureDiskSpace.
 */
#include "models/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "models/download_file.h"

namespace velmo::models {

namespace {

// One decimal below 10, none from there on: 1536 bytes become "1.5 KB" and 10240 become "10 KB".
std::string scaled(double value, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, value >= 10 ? "%.0f %s" : "%.1f %s", value, unit);
  return buf;
}

}  // namespace

std::string formatBytes(int64_t count) {
  if (count < 0) return "—";
  if (count == 0) return "0 B";
  if (count < 1024) return std::to_string(count) + " B";
  double k = static_cast<double>(count) / 1024;
  if (k < 1024) return scaled(k, "KB");
  double g = static_cast<double>(count) / (1024.0 * 1024 * 1024);
  if (g >= 1) return scaled(g, "GB");
  return scaled(static_cast<double>(count) / (1024.0 * 1024), "MB");
}

int64_t bytesStillNeeded(const std::string& part, int64_t size, bool parallel) {
  if (size <= 0) return 0;
  if (sizeOrZero(part) == size) return 0;  // complete: only verified and renamed
  // With size 100 and 40 bytes on disk, a sequential download needs 60 and a parallel one 160. The
  // cap keeps oversized leftovers from making the difference negative.
  int64_t have = std::min(size, partBytes(part));
  return size - have + (parallel ? size : 0);
}

base::Result<void> ensureDiskSpace(const std::string& dir, int64_t needed, int64_t reclaimable) {
  if (needed <= 0) return {};
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return {};
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. `reclaimable` is
  // added for space the download will free or overwrite itself.
  auto available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) + reclaimable;
  if (available >= needed) return {};
  return base::Error("磁盘空间不足：还需要约 " + formatBytes(needed) + " 可用空间", base::ErrorKind::FileSystem);
}

}  // namespace velmo::models
