// GET /v1/health: the runtime responds, with the engine's state and the
// device it computes on. Manager::status() waits for the engine manager's
// lock, so this response waits while a model loads; it never waits for the
// engine to list its devices, which runs in the background from the start
// and names no device until it is done.
#pragma once

#include <string>

#include "http/router.h"

namespace velmo::engine {
class Manager;
}

namespace velmo::app {

struct HealthRouteDependencies {
  std::string version;
  engine::Manager& engine;
};

void registerHealthRoute(http::Router& router, const HealthRouteDependencies& dependencies);

}  // namespace velmo::app
