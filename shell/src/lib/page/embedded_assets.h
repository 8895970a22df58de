// The interface's production build, compiled into the shell brotli-compressed
// (tools/embed_assets.cpp), and the lookup that serves it under the app's
// custom scheme.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::shell {

struct EmbeddedAsset {
  std::string_view path;    // absolute: "/index.html"
  std::string_view brotli;  // the file, brotli-compressed
};

// The compiled-in table (generated; empty when web/dist was not built).
std::span<const EmbeddedAsset> embeddedAssets();

// The asset for a request path: the path itself, then the path plus ".html",
// then the path plus "/index.html", then "/index.html". nullptr when not even
// the page exists.
const EmbeddedAsset* findAsset(std::span<const EmbeddedAsset> assets, std::string_view requestPath);

base::Result<std::string> decompressAsset(const EmbeddedAsset& asset);

// "text/html; charset=utf-8" for page files; by extension for the rest.
std::string assetMimeType(std::string_view path);

}  // namespace velmo::shell
