// Assembly and verification. Assembly hashes the bytes while it copies them,
// so the pieces are read once and the digest needs no second pass.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sha256.h"
#include "models/download_file.h"
#include "models/downloader.h"

namespace velmo::models {

namespace {

// Reads `path` block by block, handing each block to `sink`.
template <typename Sink>
base::Result<void> readBlocks(const std::string& path, std::vector<char>& buffer, Sink sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fileError("打开", path, errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Result<void> result;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any byte arrived; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::fileError("读取", path, errno);
      break;
    }
    if (n == 0) break;
    // The view covers only the `n` bytes just read and is overwritten by the next read. An error
    // from the sink ends the loop with a break, not a return, so that the descriptor is still
    // closed.
    if (auto sunk = sink(std::string_view(buffer.data(), static_cast<size_t>(n))); !sunk) {
      result = sunk;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

base::Result<std::string> assembleDownload(const std::string& target, const std::string& part,
                                           const std::vector<DownloadRange>& ranges) {
  DownloadFile out;
  if (auto opened = out.open(target, DownloadFile::Mode::Truncate); !opened) return opened.error();
  base::Sha256 sha;
  std::vector<char> buffer(kBlockSize);
  // The assembled file is synced before it gets its final name. Writing it
  // back to disk while hashing goes on keeps that sync from adding the whole
  // disk write at the end.
  constexpr int64_t kWritebackWindow = 16 << 20;
  int64_t written = 0;
  int64_t writebackFrom = 0;
  auto copy = [&](std::string_view block) -> base::Result<void> {
    sha.update(block);
    if (auto w = out.write(block); !w) return w;
    written += static_cast<int64_t>(block.size());
    if (written - writebackFrom >= kWritebackWindow) {
      out.startWriteback(writebackFrom, written - writebackFrom);
      writebackFrom = written;
    }
    return {};
  };
  std::vector<std::string> sources;
  if (sizeOrZero(part) > 0) sources.push_back(part);
  for (const auto& range : ranges) sources.push_back(range.path);
  for (const auto& source : sources) {
    if (auto copied = readBlocks(source, buffer, copy); !copied) return copied.error();
  }
  if (auto synced = out.sync(); !synced) return synced.error();
  if (auto closed = out.close(); !closed) return closed.error();
  return sha.hex();
}

base::Result<std::string> fileSha256(const std::string& path) {
  base::Sha256 sha;
  std::vector<char> buffer(kBlockSize);
  auto hashed = readBlocks(path, buffer, [&](std::string_view block) -> base::Result<void> {
    sha.update(block);
    return {};
  });
  if (!hashed) return hashed.error();
  return sha.hex();
}

// The comparison is exact, so `expected` must be lower-case hex. The error carries the digest that
// was found.
base::Result<void> checkDigest(const std::string& digest, const std::string& expected) {
  if (digest == expected) return {};
  return base::Error("模型校验失败：" + digest);
}

base::Result<void> verifySha256(const std::string& path, const std::string& expected) {
  auto digest = fileSha256(path);
  if (!digest) return digest.error();
  return checkDigest(*digest, expected);
}

}  // namespace velmo::models
