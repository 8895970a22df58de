// Sequential mode: one request at a time appends to "<name>.part", resuming
// with an open-ended range from whatever the file already holds.
#include <optional>

#include "models/download_file.h"
#include "models/downloader.h"

namespace velmo::models {

base::Result<void> Downloader::pullArtifactSequential(const base::Context& ctx, const Artifact& artifact,
                                                      const std::string& finalPath, const std::string& part,
                                                      const ByteCallback& onBytes) {
  PieceRequest wholeFile{part, 0, std::nullopt, artifact.size, 0};
  auto fetched = withRetries(ctx, "模型下载连续中断，已保留进度，请重试",
                             [&] { return fetchPiece(ctx, artifact.url, wholeFile, onBytes); });
  if (!fetched) return fetched;
  if (auto verified = verifySha256(part, artifact.sha256); !verified) return verified;
  return renameDurably(part, finalPath);
}

}  // namespace velmo::models
