// One request to a running runtime whose answer may be an NDJSON stream:
// the lines are parsed as they arrive and can end the request early.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/http_client.h"

namespace velmo::testing {

struct StreamedResponse {
  long status = 0;
  std::string contentType;
  std::string body;
  std::vector<nlohmann::json> lines;   // NDJSON lines, parsed (discarded JSON when invalid)
  std::optional<base::Error> failure;  // the transfer broke (e.g. the runtime died)

  // The "type" of every line, in order.
  std::vector<std::string> types() const;
};

// Sends `body` as JSON with the bearer `token`. `onLine` sees each NDJSON line
// as it arrives and may return false to hang up.
StreamedResponse streamedRequest(base::HttpClient& client, const std::string& baseUrl, const std::string& token,
                               const std::string& method, const std::string& path, const std::string& body = "",
                               const std::function<bool(const nlohmann::json&)>& onLine = nullptr);

}  // namespace velmo::testing
