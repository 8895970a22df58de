// Errors, retry rules and Content-Range parsing shared by every download step.
// An unexpected HTTP answer is an Error of kind Http carrying its status;
// whether a failed step is tried again depends only on the error's kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace velmo::models {

inline constexpr int kMaxDownloadAttempts = 6;

// "模型仓库返回 " + the status line ("404 Not Found").
base::Error downloadHttpError(const base::HttpResponseHead& head);

// A body that ended before the announced length (retryable).
base::Error unexpectedEndOfData();

// HTTP errors: retried for 408, 429 and 5xx. File-system errors: never.
// Everything else (network failures, short bodies, range complaints): always.
bool isRetryableDownloadError(const base::Error& err);

// 1 s × 2^(attempt − 1), at most 8 s.
std::chrono::milliseconds downloadRetryDelay(int attempt);

// Waits `delay` or until `ctx` ends; then the context's error.
base::Result<void> waitForRetry(const base::Context& ctx, std::chrono::milliseconds delay);

struct ContentRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;
};

// "bytes <start>-<end>/<total>" with base-10 numbers.
base::Result<ContentRange> parseContentRange(const std::string& value);

}  // namespace velmo::models
