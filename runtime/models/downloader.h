// Fetches one file (an artifact) into the models directory so that an
// interrupted download never starts again from zero and the file appears
// under its final name only after its SHA-256 matched.
//
// What is on disk is the only state: "<name>.part" holds a prefix fetched
// sequentially, "<name>.part.chunk-<start>-<end>" one range of a parallel
// download, "<name>.part.assembling" the file while it is being assembled.
// Every attempt, sequential or of one range, resumes a piece from what its
// file holds (fetchPiece).
//
// Threads: pullArtifact runs on the thread of the pull request, which holds
// the store's lock (store.h) throughout. A sequential download stays on that
// thread. A parallel one runs each range, with its retries, on a thread of
// its own (at most kParallelParts), while the request's thread waits for
// them all; then it assembles on the request's thread.
//
// Locks of a parallel download, both local to downloadAllRanges and its
// RangeProgress: the progress lock guards each range's count of bytes done
// and is held while the sum is reported, so that the caller's callback never
// runs twice at once (it only queues: see LineSender::sendLatest); resultsMu
// guards the list of the ranges' results. Nothing else is shared between the
// range threads.
//
// Contexts: `ctx`, the pull request's, ends the whole download (the client
// went away, the runtime shuts down): transfers stop within milliseconds and
// retry pauses end at once, keeping every piece on disk. A parallel download
// adds one context of its own, a child of `ctx`, that the first range to fail
// cancels so that the others stop too, and that is cancelled when all have
// returned.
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

// One attempt's piece of the file: the bytes from `start` on (to `end`, when
// given), of which `path` already holds the first ones.
struct PieceRequest {
  std::string path;
  int64_t start = 0;  // its first byte in the file
  // Its last byte. None: the rest of the file, which a server that ignores
  // ranges may also send whole (200), starting the piece afresh.
  std::optional<int64_t> end;
  int64_t size = 0;   // bytes in all; 0 when unknown (learned from the response)
  int64_t total = 0;  // with `end`: the file size a range response must announce
};

class Downloader {
 public:
  Downloader(base::HttpClient& client, RetryDelay retryDelay, std::string dir)
      : client_(client), retryDelay_(std::move(retryDelay)), dir_(std::move(dir)) {}

  base::Result<void> pullArtifact(const base::ContextPtr& ctx, const Artifact& artifact,
                                  const ByteCallback& onBytes);

 private:
  // The range probe, with and without its retries.
  base::Result<RangeInfo> rangeDownloadInfoWithRetry(const base::Context& ctx, const std::string& url,
                                                     const std::string& part, int64_t size);
  base::Result<RangeInfo> rangeDownloadInfo(const base::Context& ctx, const std::string& url,
                                            const std::string& part, int64_t size);

  base::Result<void> pullArtifactSequential(const base::Context& ctx, const Artifact& artifact,
                                            const std::string& finalPath, const std::string& part,
                                            const ByteCallback& onBytes);
  base::Result<void> pullArtifactParallel(const base::ContextPtr& ctx, const Artifact& artifact,
                                          const std::string& finalPath, const std::string& part,
                                          int64_t total, const ByteCallback& onBytes);
  // Runs one thread per range; the first real failure wins over the
  // cancellations it caused. Pieces stay on disk in every case.
  base::Result<void> downloadAllRanges(const base::ContextPtr& ctx, const std::string& url,
                                       const std::vector<DownloadRange>& ranges, int64_t total,
                                       RangeProgress& progress);

  // One attempt at `piece`: a piece already complete is only reported, one
  // longer than it should be starts afresh; whatever arrives is kept, also
  // when the transfer breaks. `onBytes` hears the piece's own byte count.
  base::Result<void> fetchPiece(const base::Context& ctx, const std::string& url, const PieceRequest& piece,
                                const ByteCallback& onBytes);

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
