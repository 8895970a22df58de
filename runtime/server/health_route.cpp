// GET /v1/health: the runtime answers, with the engine's state and the
// device it computes on. Manager::status() waits for the engine manager's lock, so
// this answer waits while a model loads; it never waits for the engine to
// list its devices, which runs in the background from the start and names no
// device until it is done.
#include "base/json.h"
#include "http/json_response.h"
#include "server/app.h"

namespace velmo::server {

void App::health(http::ResponseWriter& writer, http::Request&) {
  engine::EngineStatus status = opts_.engine->status();
  base::Json body;
  body["status"] = "ready";
  body["version"] = opts_.version;
  body["engine_available"] = status.available;
  body["engine_message"] = status.message;
  body["active_model"] = status.activeModel;
  body["engine_device"] = status.device;
  body["engine_device_memory_mib"] = status.deviceMemoryMib;
  http::writeJson(writer, 200, body);
}

}  // namespace velmo::server
