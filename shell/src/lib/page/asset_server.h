// Answers the app scheme's requests from the embedded interface: the asset
// (with the path fallbacks), its media type, and the content security policy
// as a response header.
#pragma once

#include <span>
#include <string_view>

#include "lib/page/embedded_assets.h"
#include "lib/page/scheme_response.h"

namespace velmo::shell {

SchemeResponse serveAsset(std::span<const EmbeddedAsset> assets, std::string_view path);

}  // namespace velmo::shell
