// Sequential mode: one request appends to "<name>.part", resuming with an
// open-ended range from whatever the file already holds.
#include <optional>

#include "models/download_file.h"
#include "models/downloader.h"

namespace velmo::models {

base::Result<void> Downloader::pullArtifactSequential(const base::Context& ctx, const Artifact& artifact,
                                                      const std::string& finalPath, const std::string& part,
                                                      const ByteCallback& onBytes) {
  auto fetched = withRetries(ctx, "模型下载连续中断，已保留进度，请重试",
                             [&] { return downloadAttempt(ctx, artifact.url, part, artifact.size, onBytes); });
  if (!fetched) return fetched;
  if (auto verified = verifySha256(part, artifact.sha256); !verified) return verified;
  return renameDurably(part, finalPath);
}

base::Result<void> Downloader::downloadAttempt(const base::Context& ctx, const std::string& url,
                                               const std::string& part, int64_t expected,
                                               const ByteCallback& onBytes) {
  int64_t have = sizeOrZero(part);
  if (expected > 0 && have == expected) {
    onBytes(have);
    return {};
  }
  if (expected > 0 && have > expected) {
    if (auto removed = removeIfExists(part); !removed) return removed;
    have = 0;
  }

  DownloadFile file;
  BlockWriter blocks(file, [&](size_t written) {
    have += static_cast<int64_t>(written);
    onBytes(have);
  });
  std::optional<base::Error> failure;
  base::HttpHandlers handlers;
  handlers.onHead = [&](const base::HttpResponseHead& head) {
    if (head.status != 200 && head.status != 206) {
      failure = downloadHttpError(head);
      return false;
    }
    if (have > 0 && head.status == 200) have = 0;  // the server ignored the range
    // Bytes from anywhere but the end of the piece would be appended in the
    // wrong place.
    if (head.status == 206) {
      auto span = parseContentRange(head.header("content-range"));
      if (!span || span->start != have) {
        failure = base::Error("模型仓库返回了不匹配的分片范围");
        return false;
      }
    }
    auto opened = file.open(part, have == 0 ? DownloadFile::Mode::Truncate : DownloadFile::Mode::Append);
    if (!opened) {
      failure = opened.error();
      return false;
    }
    if (expected <= 0 && head.contentLength) expected = have + *head.contentLength;
    return true;
  };
  handlers.onBody = [&](std::string_view piece) {
    if (auto added = blocks.add(piece); !added) {
      failure = added.error();
      return false;
    }
    return true;
  };

  std::string range = have > 0 ? "bytes=" + std::to_string(have) + "-" : "";
  auto head = client_.stream(ctx, downloadRequest(url, range), handlers);
  if (failure) return *failure;
  // Whatever arrived is kept, also when the transfer broke.
  if (auto flushed = blocks.flush(); !flushed) return flushed;
  if (!head) return head.error();
  if (auto closed = file.close(); !closed) return closed;
  if (expected <= 0 || have >= expected) return {};
  return unexpectedEndOfData();
}

}  // namespace velmo::models
