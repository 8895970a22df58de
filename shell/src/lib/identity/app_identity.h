// Who the application is: names, version and the main window's settings,
// fixed at build time.
#pragma once

#include <string_view>

#include "base/origins.h"

namespace velmo::shell {

inline constexpr std::string_view kProductName = "Velmo";
inline constexpr std::string_view kDescription = "Velmo离线 AI 助手";
// Names the per-user data directory too, so it never changes between releases.
inline constexpr std::string_view kAppIdentifier = "app.velmo.desktop";
inline constexpr std::string_view kWindowTitle = "Velmo · 放心问，只在本机答";

inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 620;
// The page's background (--bg), painted before the first frame so that no
// grey flash shows while the interface loads.
inline constexpr unsigned kWindowBackground = 0xf7f7f5;

// The URI scheme the embedded interface is served under. Its origin, and the
// development server's, are the interface origins in base/origins.h, which
// the runtime's middleware accepts too.
inline constexpr std::string_view kAppScheme = "velmo";
static_assert(base::kShellSchemeOrigin.starts_with(kAppScheme) &&
              base::kShellSchemeOrigin.substr(kAppScheme.size()).starts_with("://"));

// Fixed at build time (build_settings.cpp): the running version ("0.1.1"
// for this release), the update service's endpoint with its {{target}},
// {{arch}} and {{current_version}} placeholders, the update-signing public
// key (base64 of the minisign public key file) and the processor name.
std::string_view appVersion();
std::string_view updateEndpoint();
std::string_view updatePublicKey();
std::string_view buildArch();

}  // namespace velmo::shell
