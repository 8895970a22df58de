/*
 * Chooses how to fetch one file: it checks disk space, asks the mirror with a one-byte request
 * whether ranges work if the file is large, and then starts the parallel or the sequential
 * download. Both paths get the same ".part" name, so what an earlier run left there can be taken
 * into account.
 */
#include "models/downloader.h"

#include "base/files.h"
#include "models/disk_space.h"
#include "models/download_file.h"

namespace velmo::models {

base::HttpRequest downloadRequest(const std::string& url, const std::string& range) {
  base::HttpRequest request;
  request.url = url;
  // An empty value keeps libcurl from adding its own "Accept: */*": the
  // mirror sees exactly the downloader's headers.
  request.headers = {{"Accept", ""}, {"Accept-Encoding", "identity"}, {"User-Agent", "Velmo/0.1 model-downloader"}};
  if (!range.empty()) request.headers.emplace_back("Range", range);
  return request;
}

base::Result<void> Downloader::pullArtifact(const base::ContextPtr& ctx, const Artifact& artifact,
                                            const ByteCallback& onBytes) {
  const std::string finalPath = base::joinPath(dir_, artifact.filename);
  const std::string part = finalPath + ".part";
  bool mayRunParallel = artifact.size >= kParallelThreshold;

  // Checked before the first request, assuming the mirror allows ranges (the
  // usual case), which needs the most room.
  int64_t needed = bytesStillNeeded(part, artifact.size, mayRunParallel);
  // An old ".assembling" file counts as free space because it is made again from the chunks.
  if (auto room = ensureDiskSpace(dir_, needed, sizeOrZero(part + ".assembling")); !room) {
    return room.error();
  }

  if (mayRunParallel) {
    auto info = rangeDownloadInfoWithRetry(*ctx, artifact.url, part, artifact.size);
    if (!info) return info.error();
    // A mirror that ignores ranges is no error; the sequential download below takes over.
    if (info->rangesUsable) {
      return pullArtifactParallel(ctx, artifact, finalPath, part, info->total, onBytes);
    }
  }
  return pullArtifactSequential(*ctx, artifact, finalPath, part, onBytes);
}

base::Result<RangeInfo> Downloader::rangeDownloadInfoWithRetry(const base::Context& ctx,
                                                               const std::string& url,
                                                               const std::string& part, int64_t size) {
  return withRetries(ctx, "连接模型仓库连续中断，请重试",
                     [&] { return rangeDownloadInfo(ctx, url, part, size); });
}

base::Result<RangeInfo> Downloader::rangeDownloadInfo(const base::Context& ctx, const std::string& url,
                                                      const std::string& part, int64_t size) {
  int64_t have = sizeOrZero(part);
  // With the whole file present, the next offset would lie past its end and the mirror could only
  // refuse it, so no request is sent.
  if (size > 0 && have >= size) return RangeInfo{size, true};

  // Asks for the single byte after those in `part`: with 1000 bytes there, "bytes=1000-1000".
  std::string range = "bytes=" + std::to_string(have) + "-" + std::to_string(have);
  // Only the head matters; a mirror that ignores the range would otherwise send the whole file.
  base::HttpHandlers closeUnread{[](const base::HttpResponseHead&) { return false; }, nullptr};
  auto head = client_.stream(ctx, downloadRequest(url, range), closeUnread);
  if (!head) return head.error();

  if (head->status == 200) return RangeInfo{size, false};
  if (head->status != 206) return downloadHttpError(*head);
  auto span = parseContentRange(head->header("content-range"));
  // A different start would put bytes at the wrong offset, so the answer must begin exactly where
  // the request did.
  if (!span || span->start != have || span->total < 1) {
    return base::Error("模型仓库返回了无效的分片范围");
  }
  // A changed size is caught here, before the file is fetched, rather than by the digest at the
  // end.
  if (size > 0 && span->total != size) {
    return base::Error("模型文件大小已变化：目录为 " + std::to_string(size) + "，远端为 " +
                       std::to_string(span->total));
  }
  return RangeInfo{span->total, true};
}

}  // namespace velmo::models
