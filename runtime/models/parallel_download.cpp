// Parallel mode: four ranges after the ".part" prefix, each appended to its
// own chunk file by its own thread, then assembled and verified in one pass.
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "models/download_file.h"
#include "models/downloader.h"

namespace velmo::models {

namespace {

// The first error received wins, except that a cancellation gives way to a
// later real error: the root cause beats the cancellations it triggered.
std::optional<base::Error> keptError(const std::vector<base::Result<void>>& resultsInArrivalOrder) {
  std::optional<base::Error> kept;
  for (const auto& result : resultsInArrivalOrder) {
    if (result.ok()) continue;
    // For arrivals ok, canceled, A, B the result is A: it replaces the cancellation, and B cannot
    // replace it. Cancellations alone leave the first of them.
    if (!kept || (kept->canceled() && !result.error().canceled())) kept = result.error();
  }
  return kept;
}

}  // namespace

// Tracks each range's done count under the progress lock, which also keeps
// progress reports from ever running two at a time.
class RangeProgress {
 public:
  // `done` holds one entry per range, in the order of the ranges, because update() addresses it by
  // range index. onBytes is kept as a reference, so the callback must outlive this object.
  RangeProgress(int64_t prefix, std::vector<int64_t> done, const ByteCallback& onBytes)
      : prefix_(prefix), done_(std::move(done)), onBytes_(onBytes) {}

  void report() {
    std::lock_guard lock(mu_);
    reportLocked();
  }
  // `have` is the range's whole byte count and not an increment, so a range that starts over
  // corrects the sum by itself.
  void update(size_t range, int64_t have) {
    std::lock_guard lock(mu_);
    done_[range] = have;
    reportLocked();
  }

 private:
  // The caller must hold mu_. The sum starts at the prefix: with 100 bytes of prefix and ranges at
  // 10, 0, 5 and 20 the callback gets 135.
  void reportLocked() { onBytes_(std::accumulate(done_.begin(), done_.end(), prefix_)); }

  std::mutex mu_;
  const int64_t prefix_;
  std::vector<int64_t> done_;
  const ByteCallback& onBytes_;
};

namespace {

// Removes the ".part" prefix and every chunk; failures are ignored because
// the verified file is already in place.
void removePieces(const std::string& part, const std::vector<DownloadRange>& ranges) {
  (void)removeIfExists(part);
  for (const auto& range : ranges) (void)removeIfExists(range.path);
}

}  // namespace

// Cuts the half-open span from `start` to `end` into adjoining ranges in ascending order. Each
// range's own end is inclusive, as in an HTTP Range header.
std::vector<DownloadRange> splitDownloadRanges(const std::string& base, int64_t start, int64_t end,
                                               int parts) {
  std::vector<DownloadRange> ranges;
  int64_t span = end - start;
  if (span < 1 || parts < 1) return ranges;
  // Capping the count at the number of bytes keeps every range at one byte or more.
  int64_t n = std::min<int64_t>(parts, span);
  // Rounded up so that the ranges reach the end: 100 to 110 in 4 parts gives a chunk of 3, hence
  // 100-102, 103-105, 106-108 and a short 109-109. It can also yield fewer ranges than asked for:
  // 5 bytes in 4 parts gives a chunk of 2 and three ranges.
  int64_t chunk = (span + n - 1) / n;
  for (int64_t s = start; s < end; s += chunk) {
    int64_t last = std::min(s + chunk - 1, end - 1);
    // The name carries absolute offsets, so a later pull finds this chunk again only if prefix,
    // total and part count lead to the same split.
    ranges.push_back({s, last, base + ".chunk-" + std::to_string(s) + "-" + std::to_string(last)});
  }
  return ranges;
}

base::Result<void> Downloader::pullArtifactParallel(const base::ContextPtr& ctx, const Artifact& artifact,
                                                    const std::string& finalPath, const std::string& part,
                                                    int64_t total, const ByteCallback& onBytes) {
  int64_t prefix = sizeOrZero(part);
  if (total < prefix) {
    if (auto removed = removeIfExists(part); !removed) return removed;
    prefix = 0;
  }
  if (total == prefix) {
    if (auto verified = verifySha256(part, artifact.sha256); !verified) return verified;
    if (auto renamed = renameDurably(part, finalPath); !renamed) return renamed;
    onBytes(total);
    return {};
  }

  std::vector<DownloadRange> ranges = splitDownloadRanges(part, prefix, total, kParallelParts);
  std::vector<int64_t> done;
  for (const auto& range : ranges) {
    int64_t have = sizeOrZero(range.path);
    if (have > range.size()) {
      if (auto removed = removeIfExists(range.path); !removed) return removed;
      have = 0;
    }
    done.push_back(have);
  }
  RangeProgress progress(prefix, std::move(done), onBytes);
  progress.report();
  if (auto fetched = downloadAllRanges(ctx, artifact.url, ranges, total, progress); !fetched) return fetched;

  const std::string assembling = part + ".assembling";
  auto digest = assembleDownload(assembling, part, ranges);
  if (!digest) return digest.error();
  if (auto matched = checkDigest(*digest, artifact.sha256); !matched) {
    (void)removeIfExists(assembling);
    return matched;
  }
  if (auto renamed = renameDurably(assembling, finalPath); !renamed) return renamed;
  removePieces(part, ranges);
  onBytes(total);
  return {};
}

base::Result<void> Downloader::downloadAllRanges(const base::ContextPtr& ctx, const std::string& url,
                                                 const std::vector<DownloadRange>& ranges, int64_t total,
                                                 RangeProgress& progress) {
  // A failing range cancels the others, which stop at their next read or pause.
  base::ContextPtr rangesCtx = base::Context::withCancel(ctx);
  std::mutex resultsMu;
  std::vector<base::Result<void>> results;  // in the order they arrive
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < ranges.size(); ++i) {
      workers.emplace_back([&, i] {
        PieceRequest piece{ranges[i].path, ranges[i].start, ranges[i].end, ranges[i].size(), total};
        auto result = withRetries(*rangesCtx, "模型分片连续中断，已保留进度，请重试", [&] {
          return fetchPiece(*rangesCtx, url, piece, [&, i](int64_t have) { progress.update(i, have); });
        });
        if (!result) rangesCtx->cancel();
        std::lock_guard lock(resultsMu);
        results.push_back(std::move(result));
      });
    }
  }
  rangesCtx->cancel();
  if (auto kept = keptError(results)) {
    if (auto err = ctx->err()) return *err;
    return *kept;
  }
  return {};
}

}  // namespace velmo::models
