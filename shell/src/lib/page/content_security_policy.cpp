#include "lib/page/content_security_policy.h"

#include <string_view>
#include <utility>

namespace velmo::shell {

std::string contentSecurityPolicy() {
  // The interface reaches the runtime on a loopback port chosen at start, so
  // connect-src allows any port of 127.0.0.1. The command bridge is a WebKit
  // message handler, not a fetch, so it needs no source of its own. blob:
  // lets the page show the image previews it makes from the user's own
  // attachments (object addresses can only come from the page itself).
  static constexpr std::pair<std::string_view, std::string_view> kDirectives[] = {
      {"default-src", "'self'"},
      {"connect-src", "'self' http://127.0.0.1:* ipc:"},
      {"img-src", "'self' asset: data: blob:"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"script-src", "'self'"},
  };
  std::string policy;
  for (const auto& [name, sources] : kDirectives) {
    if (!policy.empty()) policy += "; ";
    policy.append(name).append(" ").append(sources);
  }
  return policy;
}

}  // namespace velmo::shell
