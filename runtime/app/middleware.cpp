/*
 * Checks each request before the router sees it and answers refused ones itself. middleware()
 * returns a handler that owns the token and the next handler and runs the checks in a fixed order,
 * where the first failure writes the response and returns. The predicates it uses are pure string
 * tests, except that isAllowedOrigin also reads the environment.
 */
#include "app/middleware.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "base/ascii.h"
#include "base/origins.h"
#include "base/utf8.h"
#include "http/json_response.h"

namespace velmo::app {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isBodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

void setCrossOriginHeaders(http::ResponseWriter& writer, std::string_view origin) {
  http::Headers& headers = writer.header();
  // An origin that is not accepted is no error here: the request goes on, only without
  // Access-Control-Allow-Origin, so a browser keeps the response from the page.
  if (isAllowedOrigin(origin)) {
    headers.set("Access-Control-Allow-Origin", origin);
    headers.add("Vary", "Origin");
  }
  headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
}

}  // namespace

bool isAllowedOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  for (std::string_view allowed : base::kInterfaceOrigins) {
    if (origin == allowed) return true;
  }
  const char* dev = std::getenv(base::kDevOriginVariable);
  if (!dev) return false;
  std::string_view devOrigin = base::trimSpace(dev);
  return !devOrigin.empty() && origin == devOrigin;
}

// Splits off the port and compares the rest. "[::1]:80" gives the name "[::1]" and port 80; a bare
// "::1" is refused, because its first colon leaves an empty name and ":1" is not a number. A colon
// with no digits after it, as in "localhost:", is refused too.
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return false;
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    if (!allDigits(host.substr(colon + 1))) return false;
  }
  return name == "127.0.0.1" || base::equalIgnoringAsciiCase(name, "localhost") || name == "[::1]";
}

bool isJsonContentType(std::string_view contentType) {
  // Without a ';' find gives npos and substr keeps the whole text.
  std::string_view mediaType = contentType.substr(0, contentType.find(';'));
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!mediaType.empty() && blank(mediaType.back())) mediaType.remove_suffix(1);
  while (!mediaType.empty() && blank(mediaType.front())) mediaType.remove_prefix(1);
  return base::equalIgnoringAsciiCase(mediaType, "application/json");
}

bool bearerTokenMatches(std::string_view authorization, std::string_view token) {
  // Equal lengths are a precondition of the CRYPTO_memcmp below, which reads token.size() bytes
  // from both sides.
  if (authorization.size() != kBearerPrefix.size() + token.size()) return false;
  if (authorization.substr(0, kBearerPrefix.size()) != kBearerPrefix) return false;
  return CRYPTO_memcmp(authorization.data() + kBearerPrefix.size(), token.data(), token.size()) == 0;
}

http::Handler middleware(std::string token, http::Handler next) {
  return [token = std::move(token), next = std::move(next)](http::ResponseWriter& writer,
                                                             http::Request& request) {
    setCrossOriginHeaders(writer, request.header("Origin"));
    if (!isLoopbackHost(request.header("Host"))) {
      http::writeError(writer, 403, "仅允许本机访问");
      return;
    }
    // Answered before the token check, because a browser sends its preflight without the
    // Authorization header.
    if (request.method() == "OPTIONS") {
      writer.writeHeader(204);
      return;
    }
    if (!token.empty() && !bearerTokenMatches(request.header("Authorization"), token)) {
      http::writeError(writer, 401, "本地运行时认证失败");
      return;
    }
    if (isBodyMethod(request.method()) && !isJsonContentType(request.header("Content-Type"))) {
      http::writeError(writer, 415, "请求格式错误");
      return;
    }
    next(writer, request);
  };
}

}  // namespace velmo::app
