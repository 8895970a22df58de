// The model endpoints: GET /v1/models, POST /v1/models/pull,
// /v1/models/pull-vision and /v1/models/delete. They are thin: the model
// store does the work; here are the request and answer formats, in
// particular the NDJSON progress stream of a download.
//
// A download lives exactly as long as its request: when the client goes
// away the request context ends, the store stops its transfers and keeps
// what it fetched for the next pull. registerModelRoutes is called once from
// App::routes().
#pragma once

#include <string>

#include "models/progress.h"
#include "server/http/router.h"

namespace velmo::server {

class App;

void registerModelRoutes(http::Router& mux, App& app);

// The NDJSON lines of the download stream, newline included.
std::string progressLine(models::Progress progress);
std::string doneLine();
std::string errorLine(const std::string& message);

}  // namespace velmo::server
