// The wrapper in front of the router, run for every request. In order:
//   1. cross-origin headers: Access-Control-Allow-Origin (the request's own
//      origin, with Vary: Origin) when isAllowedOrigin accepts it, and the
//      allowed headers and methods always, so every response below carries them;
//   2. Host must name the loopback interface (127.0.0.1, localhost or [::1],
//      any port), else 403 {"error":"仅允许本机访问"}: a foreign site reached
//      through DNS rebinding names itself there;
//   3. OPTIONS is answered 204 without a body, whatever the path, without a token;
//   4. with a token, Authorization must be "Bearer <token>" byte for byte
//      (compared in constant time), else 401 {"error":"本地运行时认证失败"};
//   5. POST, PUT and PATCH must carry Content-Type application/json, else 415
//      {"error":"请求格式错误"}: a foreign page can send a form or text body
//      without asking first, but not JSON;
//   6. the router.
// The token never changes after start; VELMO_DEV_ORIGIN is read anew for
// every request.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace velmo::app {

http::Handler middleware(std::string token, http::Handler next);

// Exact comparison with base::kInterfaceOrigins and with VELMO_DEV_ORIGIN
// (white space around it removed) when that is set and not empty. Never "".
bool isAllowedOrigin(std::string_view origin);
bool isLoopbackHost(std::string_view host);
bool isJsonContentType(std::string_view contentType);
// authorization == "Bearer " + token, without leaking where they differ.
bool bearerTokenMatches(std::string_view authorization, std::string_view token);

}  // namespace velmo::app
