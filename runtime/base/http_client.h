// A small streaming HTTP client on libcurl, bound to a Context: when the
// context ends, a transfer stops within milliseconds (the curl multi handle is
// woken up), not at libcurl's next progress tick.
//
// One HttpClient is shared by many threads; each request uses its own easy
// handle, while connections are reused through a shared connection cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmo::base {

struct CurlLibrary;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // When set, the connection goes to this UNIX socket instead of the URL's
  // host and port (the URL still names the path and the Host header).
  std::string unixSocketPath;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When a handler stops the transfer, the rest of the body is still read
  // (and dropped) for up to this long and up to 64 KiB, so that a response
  // that was about to end leaves its connection for the next request. 0:
  // the transfer stops at once.
  std::chrono::milliseconds lingerAfterStop{0};
};

struct HttpResponseHead {
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::optional<int64_t> contentLength;

  // The header's value, or "" when absent. `name` in lower case.
  std::string header(const std::string& name) const;
};

struct HttpClientOptions {
  std::chrono::milliseconds connectTimeout{0};         // 0: libcurl's default
  std::chrono::milliseconds responseHeaderTimeout{0};  // 0: none
  // A body that delivers no byte for this long fails as a network error. 0: none.
  std::chrono::milliseconds stallTimeout{0};
  long maxConnectionsPerHost = 0;  // 0: no limit
  long maxIdleConnections = 0;     // 0: libcurl's default
  std::chrono::seconds idleConnectionTimeout{0};  // 0: libcurl's default
  bool followRedirects = true;
  // Ignore the proxy environment variables. For peers on the loopback
  // address, which a proxy elsewhere cannot reach.
  bool noProxy = false;
};

// Called once with the head when it is complete; then with each piece of the
// body. Returning false stops the transfer; stream() then succeeds.
struct HttpHandlers {
  std::function<bool(const HttpResponseHead&)> onHead;
  std::function<bool(std::string_view)> onBody;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one request to its end. Errors: the context's error when it ended
  // first; kind Network for connection failures, stalls and bodies cut short;
  // otherwise the status is in the returned head for the caller to judge.
  Result<HttpResponseHead> stream(const Context& ctx, const HttpRequest& request,
                                  const HttpHandlers& handlers);

  // Collects the body, failing with kind Network when it passes `maxBody`.
  Result<std::pair<HttpResponseHead, std::string>> fetch(const Context& ctx,
                                                         const HttpRequest& request,
                                                         size_t maxBody = 16 << 20);

 private:
  struct Shared;
  void* share(const CurlLibrary& curl);  // the CURLSH handle, made on first use
  HttpClientOptions options_;
  Shared* shared_;
};

}  // namespace velmo::base
