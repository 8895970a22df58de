// The web origins of the chat interface: where the desktop shell shows it
// (its own URI scheme, and the http form WebKit may report for that page)
// and where the development server serves it. The runtime's middleware lets
// exactly these, and the origin named by VELMO_DEV_ORIGIN, call it from a
// page; the shell's page and bridge rules speak of the same origins.
#pragma once

#include <array>
#include <string_view>

namespace velmo::base {

inline constexpr std::string_view kShellSchemeOrigin = "velmo://localhost";
inline constexpr std::string_view kShellHttpOrigin = "http://velmo.localhost";
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:1438";

inline constexpr std::array<std::string_view, 3> kInterfaceOrigins = {kShellSchemeOrigin, kShellHttpOrigin,
                                                                      kDevServerOrigin};

// Names one more allowed origin (a development server elsewhere); read anew
// for every request, white space around it ignored, empty means none.
inline constexpr char kDevOriginVariable[] = "VELMO_DEV_ORIGIN";

}  // namespace velmo::base
