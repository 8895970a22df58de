/*
 * Finds the table entry for a request path, unpacks it and names its media type. The functions
 * share no state: findAsset() returns a pointer into the caller's table, which must outlive its
 * use, and decompressAsset() returns a fresh copy of the content.
 */
#include "lib/page/embedded_assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

const EmbeddedAsset* findExact(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const auto& asset : assets) {
    if (!asset.path.empty() && asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory name: "/v1.2/notes" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

const EmbeddedAsset* findAsset(std::span<const EmbeddedAsset> assets, std::string_view requestPath) {
  std::string path(requestPath.empty() ? "/" : requestPath);
  if (path.front() != '/') path.insert(path.begin(), '/');
  // Without its trailing slash, "/docs/" yields "/docs/index.html" rather than a doubled slash;
  // "/" becomes empty and yields "/index.html".
  std::string directory = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  for (const std::string& candidate : {path, path + ".html", directory + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedAsset* found = findExact(assets, candidate)) return found;
  }
  return nullptr;
}

Result<std::string> decompressAsset(const EmbeddedAsset& asset) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return Error("解压界面文件失败: 内存不足");
  std::string out;
  size_t availableIn = asset.brotli.size();
  auto nextIn = reinterpret_cast<const uint8_t*>(asset.brotli.data());
  // This starting value only lets the loop run its first round.
  BrotliDecoderResult state = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is offered at once, so a request for more input means truncated data; it ends
  // the loop and is reported as an error below.
  while (state == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<uint8_t, 64 * 1024> buffer;
    size_t availableOut = buffer.size();
    uint8_t* nextOut = buffer.data();
    state = BrotliDecoderDecompressStream(decoder, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    // availableOut is the space left over: with 1536 of 65536 bytes unused, 64000 are appended.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - availableOut);
  }
  // Freed before the result is judged, so that both returns below leave nothing behind.
  BrotliDecoderDestroyInstance(decoder);
  if (state != BROTLI_DECODER_RESULT_SUCCESS) return Error("解压界面文件失败: " + std::string(asset.path));
  return out;
}

std::string assetMimeType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},           {"png", "image/png"},
      {"svg", "image/svg+xml"},               {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},                  {"webp", "image/webp"},
      {"woff2", "font/woff2"},                {"txt", "text/plain; charset=utf-8"},
  };
  std::string_view extension = extensionOf(path);
  for (const auto& [known, type] : kTypes) {
    // The match is case-sensitive: "PNG" gets the generic type at the end.
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace velmo::shell
