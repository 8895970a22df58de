/*
 * Passes a URL through unchanged, in its original case, once its scheme, its characters and its
 * web-link form have been checked in that order. The first check that fails decides the error
 * text.
 */
#include "lib/url_policy.h"

#include <algorithm>
#include <cctype>

namespace velmo::shell {

base::Result<std::string> checkOpenableUrl(std::string_view url) {
  static constexpr std::string_view kSchemes[] = {"http", "https", "mailto", "tel"};
  const base::Error refused("只能用系统打开 http、https、mailto 或 tel 链接");
  size_t colon = url.find(':');
  // Without a colon, or with nothing before it as in ":x", there is no scheme to judge.
  if (colon == std::string_view::npos || colon == 0) return refused;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) return refused;
  // Control characters and spaces have no place in a URL; a handler could
  // split on them.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return base::Error("链接地址无效");
  }
  // "http:example.org" has an accepted scheme but no "//" after the colon, so it stops here.
  if ((scheme == "http" || scheme == "https") && !url.substr(colon + 1).starts_with("//")) {
    return base::Error("链接地址无效");
  }
  return std::string(url);
}

}  // namespace velmo::shell
