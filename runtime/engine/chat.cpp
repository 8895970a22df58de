// Manager::Chat: one streamed completion from the running engine.
#include <string>

#include "engine/completion_stream.h"
#include "engine/engine_errors.h"
#include "engine/manager.h"
#include "engine/sse_reader.h"

namespace velmo::engine {

namespace {

constexpr size_t kMaxErrorBody = 4096;

}  // namespace

base::Result<void> Manager::Chat(const base::Context& ctx, const ChatRequest& req, const DeltaSink& onDelta) {
  base::HttpRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  base::Result<std::string> body = completionRequestBody(req.modelID, req.messages);
  if (!body) return body.error();
  request.body = std::move(*body);
  base::Result<EngineEndpoint> engine =
      ensureLoaded(ctx, req.modelID, req.modelPath, req.visionPath, req.contextLength);
  if (!engine) return engine.error();
  request.url = "http://localhost/v1/chat/completions";
  request.unixSocketPath = engine->socketPath;
  // After "[DONE]" the engine ends the body at once; reading that end keeps
  // the connection for the next question.
  request.lingerAfterStop = std::chrono::milliseconds(200);

  completionStream events(req.modelID, onDelta);
  sseLineReader reader;
  // Pieces already received are not handed out once the caller has stopped.
  bool cancelled = false;
  auto onLine = [&](std::string_view line) {
    if (ctx.done()) {
      cancelled = true;
      return false;
    }
    return events.line(line);
  };
  long status = 0;
  std::string errorBody;
  std::optional<base::Error> readFailure;
  bool stoppedEarly = false;

  base::HttpHandlers handlers;
  handlers.onHead = [&](const base::HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  handlers.onBody = [&](std::string_view piece) {
    if (status != 200) {
      errorBody.append(piece.substr(0, kMaxErrorBody - errorBody.size()));
      return errorBody.size() < kMaxErrorBody;
    }
    auto fed = reader.feed(piece, onLine);
    if (!fed) {
      readFailure = fed.error();
      return false;
    }
    stoppedEarly = !*fed;
    return *fed;
  };

  auto head = client_.stream(ctx, request, handlers);
  bool errorStatus = status != 0 && status != 200;
  // An error status is reported with what arrived of its body, also when the
  // engine broke off that body; only the caller's stop takes precedence.
  if (!head && (!errorStatus || ctx.done())) {
    if (head.error().canceled() || ctx.done()) return head.error();
    return cutOffReason(*engine->child);
  }
  if (errorStatus) return engineRefused(status, errorBody, logPath_);
  if (cancelled) {
    if (auto err = ctx.err()) return *err;
  }
  if (readFailure) return *readFailure;
  auto streamFailure = [&] {
    return events.engineFailed() ? generationFailed(events.failed()->message(), logPath_) : *events.failed();
  };
  if (events.failed()) return streamFailure();
  if (!stoppedEarly) {
    (void)reader.finish(onLine);
    if (events.failed()) return streamFailure();
  }
  return events.finish();
}

}  // namespace velmo::engine
