// The model endpoints: GET /v1/models, POST /v1/models/pull,
// /v1/models/pull-vision and /v1/models/delete. They are thin: the model
// store does the work; here are the request and response formats, in
// particular the NDJSON progress stream of a download.
//
// A download lives exactly as long as its request: when the client goes
// away the request context ends, the store stops its transfers and keeps
// what it fetched for the next pull. registerModelRoutes is called once,
// before serving; its handlers share the store and the engine manager, which
// guard themselves.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/router.h"
#include "models/progress.h"

namespace velmo::engine {
class Manager;
}

namespace velmo::models {

class Store;

struct ModelRouteDependencies {
  Store& store;
  // Forgets the prompts it saved of a deleted model.
  engine::Manager& engine;
};

void registerModelRoutes(http::Router& router, const ModelRouteDependencies& dependencies);

using PullFunction = std::function<base::Result<void>(const base::ContextPtr&, const std::string&,
                                                      const ProgressCallback&)>;

// Responds to a pull request: runs `pull` for the requested model and streams
// its progress, then "done" or "error". Progress reports never wait for the
// client, whose connection the downloader shares with nobody: a report the
// client has not taken yet is replaced by the next one, so a slow reader
// misses intermediate lines instead of slowing every range of the download.
void streamPull(http::ResponseWriter& writer, http::Request& request, const PullFunction& pull);

// The NDJSON lines of the download stream, newline included.
std::string progressLine(Progress progress);
std::string doneLine();
std::string errorLine(const std::string& message);

}  // namespace velmo::models
