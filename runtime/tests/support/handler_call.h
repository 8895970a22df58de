// Runs one request through a handler in memory, as a local client would send
// it (a loopback Host, a JSON body), and returns what the handler responded.
// For route tests: callRouter runs a router that holds only the routes under
// test; the App's whole handler adds the wrapper in front (app_call.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/response_recorder.h"
#include "http/router.h"

namespace velmo::testing {

struct Response {
  int status;
  std::string body;
  http::Headers headers;
};

inline Response callHandler(const http::Handler& handler, const std::string& method, const std::string& path,
                            const std::string& body = "") {
  http::Headers headers;
  headers.add("Host", "127.0.0.1:11588");
  headers.add("Content-Type", "application/json");
  auto request = http::Request::make(method, path, headers, std::make_unique<http::StringBodyReader>(body),
                                     nullptr, body.size());
  EXPECT_TRUE(request.ok());
  http::ResponseRecorder recorder;
  handler(recorder, **request);
  return {recorder.status(), recorder.body(), recorder.headers()};
}

inline Response callRouter(const http::Router& router, const std::string& method, const std::string& path,
                           const std::string& body = "") {
  return callHandler([&router](http::ResponseWriter& w, http::Request& r) { router.serve(w, r); }, method, path,
                     body);
}

}  // namespace velmo::testing
