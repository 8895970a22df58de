// Runs one request through an App's whole handler (wrapper and router) in
// memory, as a local client would send it, and returns what it answered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/response_recorder.h"
#include "server/app.h"

namespace velmo::server {

struct Response {
  int status;
  std::string body;
  http::Headers headers;
};

inline Response callApp(App& app, const std::string& method, const std::string& path, const std::string& body = "") {
  http::Headers headers;
  headers.add("Host", "127.0.0.1:11588");
  headers.add("Content-Type", "application/json");
  auto request = http::Request::make(method, path, headers, std::make_unique<http::StringBodyReader>(body),
                                     nullptr, body.size());
  EXPECT_TRUE(request.ok());
  http::ResponseRecorder recorder;
  app.handler()(recorder, **request);
  return {recorder.status(), recorder.body(), recorder.headers()};
}

}  // namespace velmo::server
