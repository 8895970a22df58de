// The page side of the command bridge (bridge_script.js beside this header,
// embedded as text at build time): injected at document start into the app's
// own pages, it defines window.__VELMO_BRIDGE__.invoke and the rule that links
// meant for a new window open with the system.
#pragma once

#include <string_view>

namespace velmo::shell {

extern const std::string_view kBridgeScript;

}  // namespace velmo::shell
