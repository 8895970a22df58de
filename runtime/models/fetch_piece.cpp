// One attempt at a piece of a file, resumed from what the piece's file
// already holds: the body of every sequential attempt (the whole file,
// open-ended) and of every range of a parallel download.
#include <optional>

#include "models/download_file.h"
#include "models/downloader.h"

namespace velmo::models {

base::Result<void> Downloader::fetchPiece(const base::Context& ctx, const std::string& url,
                                          const PieceRequest& piece, const ByteCallback& onBytes) {
  int64_t have = sizeOrZero(piece.path);
  int64_t want = piece.size;
  if (want > 0 && have == want) {
    onBytes(have);
    return {};
  }
  if (want > 0 && have > want) {
    if (auto removed = removeIfExists(piece.path); !removed) return removed;
    have = 0;
  }

  DownloadFile file;
  BlockWriter blocks(file, [&](size_t written) {
    have += static_cast<int64_t>(written);
    onBytes(have);
  });
  int64_t received = have;  // written plus gathered in `blocks`
  std::optional<base::Error> failure;
  base::HttpHandlers handlers;
  handlers.onHead = [&](const base::HttpResponseHead& head) {
    bool whole = !piece.end && head.status == 200;
    if (!whole && head.status != 206) {
      failure = downloadHttpError(head);
      return false;
    }
    if (whole) {
      have = received = 0;  // the server ignored the range
    } else {
      // Bytes from anywhere but the end of the piece would be written in the
      // wrong place.
      auto span = parseContentRange(head.header("content-range"));
      bool matches = span && span->start == piece.start + have &&
                     (!piece.end || (span->end == *piece.end && span->total == piece.total));
      if (!matches) {
        failure = base::Error("模型仓库返回了不匹配的分片范围");
        return false;
      }
    }
    auto opened = file.open(piece.path, have == 0 ? DownloadFile::Mode::Truncate : DownloadFile::Mode::Append);
    if (!opened) {
      failure = opened.error();
      return false;
    }
    if (want <= 0 && head.contentLength) want = have + *head.contentLength;
    return true;
  };
  handlers.onBody = [&](std::string_view bytes) {
    // A range never takes more than it asked for, whatever the server sends.
    bool overflow = piece.end && static_cast<int64_t>(bytes.size()) > want - received;
    if (overflow) bytes = bytes.substr(0, static_cast<size_t>(want - received));
    received += static_cast<int64_t>(bytes.size());
    if (auto added = blocks.add(bytes); !added) {
      failure = added.error();
      return false;
    }
    return !overflow;
  };

  std::string range;
  if (piece.end) {
    range = "bytes=" + std::to_string(piece.start + have) + "-" + std::to_string(*piece.end);
  } else if (have > 0) {
    range = "bytes=" + std::to_string(piece.start + have) + "-";
  }
  auto head = client_.stream(ctx, downloadRequest(url, range), handlers);
  if (failure) return *failure;
  // Whatever arrived is kept, also when the transfer broke.
  if (auto flushed = blocks.flush(); !flushed) return flushed;
  if (!head) return head.error();
  if (auto closed = file.close(); !closed) return closed;
  if (want <= 0 || have >= want) return {};
  return unexpectedEndOfData();
}

}  // namespace velmo::models
