// Runs one request through an App's whole handler (wrapper and router) in
// memory, as a local client would send it, and returns what it responded.
#pragma once

#include <string>

#include "app/app.h"
#include "support/handler_call.h"

namespace velmo::app {

using testing::Response;

inline Response callApp(App& app, const std::string& method, const std::string& path, const std::string& body = "") {
  return testing::callHandler(app.handler(), method, path, body);
}

}  // namespace velmo::app
