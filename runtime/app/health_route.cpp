/*
 * Registers the health handler, which turns one engine status snapshot and the version string into
 * a JSON body with status 200.
 */
#include "app/health_route.h"

#include "base/json.h"
#include "engine/manager.h"
#include "http/json_response.h"

namespace velmo::app {

void registerHealthRoute(http::Router& router, const HealthRouteDependencies& dependencies) {
  // The capture copies the version but only a reference to the engine manager, which must outlive
  // the router.
  router.handle("GET", "/v1/health", [dependencies](http::ResponseWriter& writer, http::Request&) {
    engine::EngineStatus status = dependencies.engine.status();
    base::Json body;
    body["status"] = "ready";
    body["version"] = dependencies.version;
    body["engine_available"] = status.available;
    body["engine_message"] = status.message;
    body["active_model"] = status.activeModel;
    body["engine_device"] = status.device;
    body["engine_device_memory_mib"] = status.deviceMemoryMib;
    http::writeJson(writer, 200, body);
  });
}

}  // namespace velmo::app
