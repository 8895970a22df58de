#include "lib/page/url_policy.h"

#include <algorithm>

#include "base/ascii.h"

namespace velmo::shell {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = 0, low = 0;
    if (text[i] == '%' && i + 2 < text.size() && (high = hexValue(text[i + 1])) >= 0 &&
        (low = hexValue(text[i + 2])) >= 0) {
      out += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "attach=…" or "attachment=…" in any letter case, also percent-encoded.
bool isAttachmentField(std::string_view field) {
  std::string name = base::lowerAscii(percentDecoded(field.substr(0, field.find('='))));
  return name == "attach" || name == "attachment";
}

// A mail client that gets `mailto:x?attach=/home/u/.ssh/id_rsa` attaches that
// file to the message it opens (Evolution and Thunderbird do), so a link in
// an answer could send any of the user's files away. Fields are split at
// "&" and at ";", which some clients also accept.
std::string withoutMailAttachments(std::string_view url) {
  size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query));
  bool first = true;
  for (size_t start = query + 1; start <= url.size();) {
    size_t end = std::min(url.find_first_of("&;", start), url.size());
    std::string_view field = url.substr(start, end - start);
    if (!isAttachmentField(field)) {
      out += first ? '?' : url[start - 1];
      out += field;
      first = false;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

base::Result<std::string> checkOpenableUrl(std::string_view url) {
  static constexpr std::string_view kSchemes[] = {"http", "https", "mailto", "tel"};
  const base::Error refused("只能用系统打开 http、https、mailto 或 tel 链接");
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return refused;
  // Only A to Z: the toolkit sets the user's locale, in which std::tolower
  // may map 'I' elsewhere (to dotless i in a Turkish one).
  std::string scheme = base::lowerAscii(url.substr(0, colon));
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) return refused;
  // Control characters and spaces have no place in a URL; a handler could
  // split on them.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return base::Error("链接地址无效");
  }
  if ((scheme == "http" || scheme == "https") && !url.substr(colon + 1).starts_with("//")) {
    return base::Error("链接地址无效");
  }
  if (scheme == "mailto") return withoutMailAttachments(url);
  return std::string(url);
}

bool isWithinOrigin(std::string_view uri, std::string_view origin) {
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

NavigationVerdict decideNavigation(std::string_view uri, NavigationKind kind, bool newWindow,
                                   std::span<const std::string> appOrigins) {
  bool followed = kind == NavigationKind::LinkClick;
  if (newWindow) {
    // A link with a target or window.open(); a form aimed at a new window
    // would lose its data on the way to a browser.
    return followed || kind == NavigationKind::Other ? NavigationVerdict::OpenWithSystem : NavigationVerdict::Refuse;
  }
  bool ours = std::any_of(appOrigins.begin(), appOrigins.end(),
                          [&](const std::string& origin) { return isWithinOrigin(uri, origin); });
  if (ours) return NavigationVerdict::Allow;
  return followed ? NavigationVerdict::OpenWithSystem : NavigationVerdict::Refuse;
}

}  // namespace velmo::shell
