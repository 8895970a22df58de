/*
 * Turns one request path into a complete response: lookup, decompression, then media type. The
 * headers are set before the first check, so the 404 and 500 answers carry the policy too.
 */
#include "lib/page/asset_server.h"

#include <utility>

#include "lib/page/content_security_policy.h"

namespace velmo::shell {

SchemeResponse serveAsset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  SchemeResponse response;
  response.headers = {{"Content-Security-Policy", contentSecurityPolicy()}, {"Cache-Control", "no-cache"}};
  const EmbeddedAsset* asset = findAsset(assets, path);
  if (!asset) {
    response.status = 404;
    response.mimeType = "text/plain; charset=utf-8";
    response.body = "界面尚未构建：请先在 web/ 中运行 npm run build，再重新构建 velmo";
    return response;
  }
  auto body = decompressAsset(*asset);
  if (!body) {
    response.status = 500;
    response.mimeType = "text/plain; charset=utf-8";
    response.body = body.error().message();
    return response;
  }
  // The type follows the asset found, not the request: "/chat" answered by "/index.html" must go
  // out as HTML.
  response.mimeType = assetMimeType(asset->path);
  response.body = std::move(*body);
  return response;
}

}  // namespace velmo::shell
