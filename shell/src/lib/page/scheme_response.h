// The answer to one request under the app's URL scheme, as the window's
// toolkit hands it back to the web view.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velmo::shell {

struct SchemeResponse {
  int status = 200;
  std::string mimeType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace velmo::shell
