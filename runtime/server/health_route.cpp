// GET /v1/health: the runtime answers, with the engine's state. Status()
// waits for the engine manager's lock, so this answer waits while a model
// loads.
#include "base/json.h"
#include "server/app.h"
#include "server/json_response.h"

namespace velmo::server {

void App::health(http::ResponseWriter& writer, http::Request&) {
  engine::EngineStatus status = opts_.engine->Status();
  base::Json body;
  body["status"] = "ready";
  body["version"] = opts_.version;
  body["engine_available"] = status.available;
  body["engine_message"] = status.message;
  body["active_model"] = status.activeModel;
  writeJSON(writer, 200, body);
}

}  // namespace velmo::server
