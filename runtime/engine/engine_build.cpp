#include "engine/engine_build.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/ascii.h"
#include "base/files.h"
#include "base/sha256.h"

namespace velmo::engine {

namespace {

std::string cacheType(const char* variable) {
  const char* value = std::getenv(variable);
  std::string type = value && *value ? value : "f16";
  return base::lowerAscii(type);
}

// Adds the file's bytes to the digest; false when it cannot be read.
bool digestFile(base::Sha256& digest, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return n == 0;
}

// The shared libraries beside the engine (a bundle's ggml and llama, which
// its RUNPATH loads from there), by name; links to them are left out, their
// targets are among them.
std::vector<std::string> librariesBeside(const std::string& bin) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base::dirName(bin), error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("lib") && name.find(".so") != std::string::npos && entry.is_regular_file(error) &&
        !entry.is_symlink(error)) {
      found.push_back(entry.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::string engineBuildId(const std::string& bin) {
  base::Sha256 digest;
  if (!digestFile(digest, bin)) return "";
  for (const std::string& library : librariesBeside(bin)) {
    std::string name = base::baseName(library);
    digest.update(std::string_view(name.data(), name.size() + 1));  // with its NUL, so names and bytes never blur
    if (!digestFile(digest, library)) return "";
  }
  return digest.hex().substr(0, 16);
}

std::string kvCacheType() {
  std::string k = cacheType("LLAMA_ARG_CACHE_TYPE_K");
  std::string v = cacheType("LLAMA_ARG_CACHE_TYPE_V");
  return k == v ? k : k + "." + v;
}

}  // namespace velmo::engine
