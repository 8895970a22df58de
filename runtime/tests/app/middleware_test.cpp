/*
 * Checks the wrapper that every request passes before the router: which requests it refuses, in
 * what order it decides, and which cross-origin headers it adds. Each case describes a request as
 * a Call; run() turns it into headers, sends it through the middleware to a stub router and
 * returns the recorded response along with whether the stub was reached. The helpers for origins
 * and hosts are also tested directly. The development origin comes from the process environment,
 * so those tests set it for their own scope.
 */
#include "app/middleware.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "http/response_recorder.h"
#include "support/scoped_env.h"

namespace velmo::app {
namespace {

constexpr char kToken[] = "vm_0123456789abcdef";

// What came of one request. The flag tells an answer from the stub router apart from one the
// middleware gave by itself.
struct Exchange {
  http::ResponseRecorder recorder;
  bool reachedRouter = false;
};

// The defaults form a request that is let through: a GET to a loopback host with the right token.
// A case therefore changes only the field it is about.
struct Call {
  std::string method = "GET";
  std::string host = "127.0.0.1:11588";
  std::string origin;
  std::optional<std::string> authorization = std::string("Bearer ") + kToken;
  std::optional<std::string> contentType;
};

std::unique_ptr<Exchange> run(const std::string& token, const Call& call) {
  auto exchange = std::make_unique<Exchange>();
  // The stub answers 200 with an empty body, so any body in the recorder was written by the
  // middleware.
  http::Handler handler = middleware(token, [&](http::ResponseWriter& w, http::Request&) {
    exchange->reachedRouter = true;
    w.writeHeader(200);
  });
  http::Headers headers;
  // An empty host or origin means that the header is not sent at all; the two optional fields do
  // the same with nullopt.
  if (!call.host.empty()) headers.add("Host", call.host);
  if (!call.origin.empty()) headers.add("Origin", call.origin);
  if (call.authorization) headers.add("Authorization", *call.authorization);
  if (call.contentType) headers.add("Content-Type", *call.contentType);
  auto request = http::Request::make(call.method, "/v1/anything", headers);
  EXPECT_TRUE(request.ok());
  handler(exchange->recorder, **request);
  return exchange;
}

TEST(Middleware, ChecksHostMethodTokenAndContentTypeInOrder) {
  struct Case {
    const char* name;
    std::string token;
    Call call;
    int status;
    std::string body;  // "" when the router answers
  };
  // Starts from the default Call and applies one change, so each row shows only how it differs
  // from an accepted request.
  auto with = [](auto change) {
    Call c;
    change(c);
    return c;
  };
  const std::string unauthorized = "{\"error\":\"本地运行时认证失败\"}\n";
  const std::string foreignHost = "{\"error\":\"仅允许本机访问\"}\n";
  const std::string notJson = "{\"error\":\"请求格式错误\"}\n";
  // Rows with two faults fix the order of the checks. A preflight from a foreign host gets 403, so
  // the host comes before the method; OPTIONS without a token gets 204, so the method comes before
  // the token; a POST with both a wrong token and a wrong type gets 401, so the token comes before
  // the content type. An empty configured token turns off the token check but not the host check.
  // The type is required for POST, PUT and PATCH, compared without regard to case or parameters,
  // and not for DELETE.
  const Case cases[] = {
      {"valid token", kToken, Call{}, 200, ""},
      {"no token configured", "", with([](Call& c) { c.authorization.reset(); }), 200, ""},
      {"missing header", kToken, with([](Call& c) { c.authorization.reset(); }), 401, unauthorized},
      {"lower-case scheme", kToken, with([](Call& c) { c.authorization = std::string("bearer ") + kToken; }), 401, unauthorized},
      {"two spaces", kToken, with([](Call& c) { c.authorization = std::string("Bearer  ") + kToken; }), 401, unauthorized},
      {"trailing space", kToken, with([](Call& c) { c.authorization = std::string("Bearer ") + kToken + " "; }), 401, unauthorized},
      {"other token", kToken, with([](Call& c) { c.authorization = "Bearer vm_0123456789abcdeX"; }), 401, unauthorized},
      {"token prefix", kToken, with([](Call& c) { c.authorization = "Bearer vm_0123"; }), 401, unauthorized},
      {"options without token", kToken, with([](Call& c) { c.method = "OPTIONS"; c.authorization.reset(); }), 204, ""},
      {"foreign host", kToken, with([](Call& c) { c.host = "evil.example:11588"; }), 403, foreignHost},
      {"foreign host without token", "", with([](Call& c) { c.host = "rebind.example"; }), 403, foreignHost},
      {"foreign host preflight", kToken, with([](Call& c) { c.method = "OPTIONS"; c.host = "evil.example"; }), 403, foreignHost},
      {"missing host", kToken, with([](Call& c) { c.host = ""; }), 403, foreignHost},
      {"localhost host", kToken, with([](Call& c) { c.host = "localhost:9"; }), 200, ""},
      {"ipv6 host", kToken, with([](Call& c) { c.host = "[::1]:9"; }), 200, ""},
      {"post with json", kToken, with([](Call& c) { c.method = "POST"; c.contentType = "application/json"; }), 200, ""},
      {"put with json charset", kToken, with([](Call& c) { c.method = "PUT"; c.contentType = "Application/JSON; charset=utf-8"; }), 200, ""},
      {"patch with text", kToken, with([](Call& c) { c.method = "PATCH"; c.contentType = "text/plain"; }), 415, notJson},
      {"post with form", kToken, with([](Call& c) { c.method = "POST"; c.contentType = "application/x-www-form-urlencoded"; }), 415, notJson},
      {"post without type", kToken, with([](Call& c) { c.method = "POST"; }), 415, notJson},
      {"post with bad token and text", kToken, with([](Call& c) { c.method = "POST"; c.contentType = "text/plain"; c.authorization = "Bearer x"; }), 401, unauthorized},
      {"delete without type", kToken, with([](Call& c) { c.method = "DELETE"; }), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = run(c.token, c.call);
    EXPECT_EQ(exchange->recorder.status(), c.status);
    // An empty body alone does not prove that the router answered: the 204 for OPTIONS has none
    // either and comes from the middleware, hence the check of the status.
    EXPECT_EQ(exchange->reachedRouter, c.body.empty() && c.status == 200);
    EXPECT_EQ(exchange->recorder.body(), c.body);
    // Every answer, refusals included, carries the cross-origin headers.
    EXPECT_EQ(exchange->recorder.headers().get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(exchange->recorder.headers().get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  }
}

TEST(Middleware, EchoesOnlyAllowedOrigins) {
  // The spaces around the configured value are trimmed, but those in a request's Origin header are
  // not: the same padded text sent as an origin is refused below.
  testing::ScopedEnv dev("VELMO_DEV_ORIGIN", "  http://localhost:5173 \t");
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Origins are compared whole, so another port (1439 instead of 1438) or another scheme (https
  // instead of http) is enough to be refused.
  const Case cases[] = {
      {"velmo://localhost", true},
      {"http://velmo.localhost", true},
      {"http://127.0.0.1:1438", true},
      {"http://localhost:5173", true},  // the dev origin, spaces trimmed
      {"  http://localhost:5173 \t", false},
      {"http://127.0.0.1:1439", false},
      {"https://velmo.localhost", false},
      {"http://evil.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    Call call;
    call.origin = c.origin;
    call.authorization.reset();  // refused requests carry the origin too
    auto exchange = run(kToken, call);
    EXPECT_EQ(exchange->recorder.status(), 401);
    const http::Headers& headers = exchange->recorder.headers();
    EXPECT_EQ(headers.get("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
    // Vary tells caches that the answer depends on the Origin header; it appears only when the
    // origin was echoed.
    EXPECT_EQ(headers.get("Vary"), c.allowed ? "Origin" : "");
  }
}

TEST(Middleware, ReadsTheDevOriginForEachRequest) {
  {
    testing::ScopedEnv unset("VELMO_DEV_ORIGIN", nullptr);
    EXPECT_FALSE(isAllowedOrigin("http://localhost:5173"));
  }
  {
    // A value of only spaces trims to nothing. It has to count as no origin at all, or a request
    // with an empty origin would match it.
    testing::ScopedEnv empty("VELMO_DEV_ORIGIN", "   ");
    EXPECT_FALSE(isAllowedOrigin("http://localhost:5173"));
    EXPECT_FALSE(isAllowedOrigin(""));
  }
  testing::ScopedEnv set("VELMO_DEV_ORIGIN", "http://localhost:5173");
  EXPECT_TRUE(isAllowedOrigin("http://localhost:5173"));
  ::setenv("VELMO_DEV_ORIGIN", "http://localhost:3000", 1);
  // The old origin stops matching as soon as the variable changes, so the value must not be cached
  // between calls.
  EXPECT_FALSE(isAllowedOrigin("http://localhost:5173"));
  EXPECT_TRUE(isAllowedOrigin("http://localhost:3000"));
}

TEST(Middleware, RecognisesLoopbackHostsOnly) {
  // The port is optional, the name is compared without regard to case, and an IPv6 address needs
  // its brackets.
  for (const char* host : {"127.0.0.1", "127.0.0.1:11588", "localhost", "LocalHost:80", "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "127.0.0.2", "127.0.0.1.evil.example", "localhost.evil.example", "evil.example",
                           "127.0.0.1:", "127.0.0.1:x", "[::1", "[::2]:80", "[::1]x", "0.0.0.0:11588",
                           "localhost:80:80"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace velmo::app
