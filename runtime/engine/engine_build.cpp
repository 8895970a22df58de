#include "engine/engine_build.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

namespace velmo::engine {

namespace {

std::string cacheType(const char* variable) {
  const char* value = std::getenv(variable);
  std::string type = value && *value ? value : "f16";
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

}  // namespace

std::string engineBuildID(const std::string& bin) {
  int fd = ::open(bin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    id += kHex[sum[i] >> 4];
    id += kHex[sum[i] & 15];
  }
  return id;
}

std::string kvCacheType() {
  std::string k = cacheType("LLAMA_ARG_CACHE_TYPE_K");
  std::string v = cacheType("LLAMA_ARG_CACHE_TYPE_V");
  return k == v ? k : k + "." + v;
}

}  // namespace velmo::engine
