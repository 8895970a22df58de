// Fetches one file (an artifact) into the models directory so that an
// interrupted download never starts again from zero and the file appears
// under its final name only after its SHA-256 matched.
//
// What is on disk is the only state: "<name>.part" holds a prefix fetched
// sequentially, "<name>.part.chunk-<start>-<end>" one range of a parallel
// download, "<name>.part.assembling" the file while it is being assembled.
// The store calls pullArtifact with its lock held; a parallel download runs
// four threads that share only the progress lock and the result list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "models/download_errors.h"

namespace velmo::models {

using RetryDelay = std::function<std::chrono::milliseconds(int attempt)>;

// Files at least this large are fetched in parallel when the server allows.
inline constexpr int64_t kParallelThreshold = 8LL << 20;
inline constexpr int kParallelParts = 4;
inline constexpr size_t kBlockSize = 512 * 1024;

struct Artifact {
  std::string filename;  // local name in the models directory
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  int64_t size = 0;    // catalog size in bytes
};

struct DownloadRange {
  int64_t start = 0;  // inclusive absolute offsets
  int64_t end = 0;
  std::string path;
  int64_t size() const { return end - start + 1; }
};

// The artifact's own byte count so far.
using ByteCallback = std::function<void(int64_t completed)>;

class RangeProgress;

struct RangeInfo {
  int64_t total = 0;
  bool rangesUsable = false;
};

class Downloader {
 public:
  Downloader(base::HttpClient& client, RetryDelay retryDelay, std::string dir)
      : client_(client), retryDelay_(std::move(retryDelay)), dir_(std::move(dir)) {}

  base::Result<void> pullArtifact(const base::ContextPtr& ctx, const Artifact& artifact,
                                  const ByteCallback& onBytes);

  // The range probe, with and without its retries.
  base::Result<RangeInfo> rangeDownloadInfoWithRetry(const base::Context& ctx, const std::string& url,
                                                     const std::string& part, int64_t size);
  base::Result<RangeInfo> rangeDownloadInfo(const base::Context& ctx, const std::string& url,
                                            const std::string& part, int64_t size);

  base::Result<void> pullArtifactSequential(const base::Context& ctx, const Artifact& artifact,
                                            const std::string& finalPath, const std::string& part,
                                            const ByteCallback& onBytes);
  base::Result<void> downloadAttempt(const base::Context& ctx, const std::string& url,
                                     const std::string& part, int64_t expected, const ByteCallback& onBytes);

  base::Result<void> pullArtifactParallel(const base::ContextPtr& ctx, const Artifact& artifact,
                                          const std::string& finalPath, const std::string& part,
                                          int64_t total, const ByteCallback& onBytes);
  base::Result<void> downloadRangeWithRetry(const base::Context& ctx, const std::string& url,
                                            const DownloadRange& range, int64_t total,
                                            const ByteCallback& onBytes);
  base::Result<void> downloadRangeAttempt(const base::Context& ctx, const std::string& url,
                                          const DownloadRange& range, int64_t total,
                                          const ByteCallback& onBytes);

 private:
  // Runs one thread per range; the first real failure wins over the
  // cancellations it caused. Pieces stay on disk in every case.
  base::Result<void> downloadAllRanges(const base::ContextPtr& ctx, const std::string& url,
                                       const std::vector<DownloadRange>& ranges, int64_t total,
                                       RangeProgress& progress);

  // Runs `attempt` up to six times with the retry rules; when all fail the
  // last error is wrapped in `exhaustedMessage`.
  template <typename Attempt>
  auto withRetries(const base::Context& ctx, const char* exhaustedMessage, Attempt attempt)
      -> decltype(attempt());

  base::HttpClient& client_;
  RetryDelay retryDelay_;
  std::string dir_;
};

// A GET of `url` with the downloader's headers and, when not empty, `range`.
base::HttpRequest downloadRequest(const std::string& url, const std::string& range);

// Ranges of [start, end) in at most `parts` pieces of equal size (the last
// may be shorter), with paths "<base>.chunk-<first>-<last>".
std::vector<DownloadRange> splitDownloadRanges(const std::string& base, int64_t start, int64_t end,
                                               int parts);

// Writes `part` (when not empty) and then every chunk into `target`, hashing
// the bytes on the way; returns the SHA-256 in lower-case hex. The target is
// synced to disk before it is closed.
base::Result<std::string> assembleDownload(const std::string& target, const std::string& part,
                                           const std::vector<DownloadRange>& ranges);

// The file's SHA-256 in lower-case hex.
base::Result<std::string> fileSha256(const std::string& path);

// Fails with "模型校验失败：<digest>" unless `digest` equals `expected`.
base::Result<void> checkDigest(const std::string& digest, const std::string& expected);

// fileSha256 and checkDigest in one.
base::Result<void> verifySha256(const std::string& path, const std::string& expected);

template <typename Attempt>
auto Downloader::withRetries(const base::Context& ctx, const char* exhaustedMessage, Attempt attempt)
    -> decltype(attempt()) {
  std::optional<base::Error> last;
  for (int n = 1; n <= kMaxDownloadAttempts; ++n) {
    auto result = attempt();
    if (result.ok()) return result;
    if (auto err = ctx.err()) return *err;
    if (!isRetryableDownloadError(result.error())) return result;
    last = result.error();
    if (n < kMaxDownloadAttempts) {
      if (auto waited = waitForRetry(ctx, retryDelay_(n)); !waited) return waited.error();
    }
  }
  return base::Error::wrap(exhaustedMessage, *last);
}

}  // namespace velmo::models
