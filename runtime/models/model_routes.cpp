#include "models/model_routes.h"

#include <functional>

#include "base/json_fields.h"
#include "engine/manager.h"
#include "http/json_body.h"
#include "http/json_response.h"
#include "http/line_sender.h"
#include "models/store.h"

namespace velmo::models {

namespace {

constexpr std::string_view kBadRequest = "请求格式错误";

// The "model" of a request body; nullopt when the body is not decodable.
std::optional<std::string> decodeModelRequest(http::Request& request) {
  base::Result<base::Json> body = http::readJsonObject(request);
  if (!body) return std::nullopt;
  std::string model;
  if (!base::readStringField(*body, "model", model)) return std::nullopt;
  return model;
}

int64_t percentOf(Progress p) {
  if (p.total < 1) return 0;
  return static_cast<int64_t>(static_cast<double>(p.completed) / static_cast<double>(p.total) * 100);
}

void listModels(Store& store, http::ResponseWriter& writer) {
  base::OrderedJson body;
  body["models"] = modelListJson(store.list());
  http::writeJson(writer, 200, body);
}

void pullModel(Store& store, http::ResponseWriter& writer, http::Request& request) {
  streamPull(writer, request, [&store](const base::ContextPtr& ctx, const std::string& id,
                                       const ProgressCallback& onProgress) {
    return store.pull(ctx, id, onProgress);
  });
}

void pullVision(Store& store, http::ResponseWriter& writer, http::Request& request) {
  streamPull(writer, request, [&store](const base::ContextPtr& ctx, const std::string& id,
                                       const ProgressCallback& onProgress) {
    return store.pullVision(ctx, id, onProgress);
  });
}

void deleteModel(Store& store, engine::Manager& engine, http::ResponseWriter& writer,
                 http::Request& request) {
  std::optional<std::string> model = decodeModelRequest(request);
  if (!model) {
    http::writeError(writer, 400, kBadRequest);
    return;
  }
  if (base::Result<void> deleted = store.deleteModel(*model); !deleted) {
    http::writeError(writer, 400, deleted.error().message());
    return;
  }
  // The engine's saved prompts of this model are of no use any more.
  if (std::optional<Model> removed = store.get(*model)) engine.forgetModel(removed->sha256);
  http::writeOk(writer);
}

}  // namespace

void streamPull(http::ResponseWriter& writer, http::Request& request, const PullFunction& pull) {
  std::optional<std::string> model = decodeModelRequest(request);
  if (!model) {
    http::writeError(writer, 400, kBadRequest);
    return;
  }
  // Every ResponseWriter of this server can flush, so the stream always works.
  writer.header().set("Content-Type", "application/x-ndjson");
  // Nothing is written before the first report, so a request waiting for the
  // store's lock stays without an answer until its turn. Reports come from the
  // range threads, under the download's progress lock: they only queue. A line
  // that cannot be written is dropped: the download ends through the request
  // context.
  http::LineSender lines(writer, std::nullopt);
  auto onProgress = [&lines](Progress progress) { lines.sendLatest(progressLine(progress)); };
  base::Result<void> pulled = pull(request.context(), *model, onProgress);
  lines.send(pulled ? doneLine() : errorLine(pulled.error().message()));
}

std::string progressLine(Progress progress) {
  base::Json line{{"completed", progress.completed},
                  {"percent", percentOf(progress)},
                  {"total", progress.total},
                  {"type", "progress"}};
  return base::encodeJson(line) + "\n";
}

std::string doneLine() { return base::encodeJson(base::Json{{"type", "done"}}) + "\n"; }

std::string errorLine(const std::string& message) {
  return base::encodeJson(base::Json{{"error", message}, {"type", "error"}}) + "\n";
}

void registerModelRoutes(http::Router& router, const ModelRouteDependencies& dependencies) {
  Store& store = dependencies.store;
  engine::Manager& engine = dependencies.engine;
  router.handle("GET", "/v1/models", [&store](http::ResponseWriter& w, http::Request&) { listModels(store, w); });
  router.handle("POST", "/v1/models/pull",
             [&store](http::ResponseWriter& w, http::Request& r) { pullModel(store, w, r); });
  router.handle("POST", "/v1/models/pull-vision",
             [&store](http::ResponseWriter& w, http::Request& r) { pullVision(store, w, r); });
  router.handle("POST", "/v1/models/delete",
             [&store, &engine](http::ResponseWriter& w, http::Request& r) { deleteModel(store, engine, w, r); });
}

}  // namespace velmo::models
