// Manager::chat: one answer, from the engine's turn in line to the last
// piece of a streamed completion.
#include <string>

#include "base/log.h"
#include "engine/completion_stream.h"
#include "engine/engine_errors.h"
#include "engine/manager.h"
#include "engine/sse_reader.h"

namespace velmo::engine {

namespace {

constexpr size_t kMaxErrorBody = 4096;

}  // namespace

base::Result<void> Manager::chat(const base::Context& ctx, const ChatRequest& req, const DeltaSink& onDelta) {
  base::Result<std::string> body = completionRequestBody(req.modelId, req.messages);
  if (!body) return body.error();

  const base::Context& waitCtx = req.queue.waitEnds ? *req.queue.waitEnds : ctx;
  base::Result<EngineQueue::Turn> turn = queue_.take(waitCtx, req.chatId, req.queue.onQueued);
  if (!turn) return turn.error();
  if (auto err = ctx.err()) return *err;
  if (turn->waited() && req.queue.onTurn) req.queue.onTurn();
  startKeeper();

  auto load = [&] {
    return ensureLoaded(ctx, req.modelId, req.modelPath, req.visionPath, req.contextLength, req.modelIdentity);
  };
  base::Result<EngineEndpoint> engine = load();
  if (!engine) return engine.error();
  PromptIdentity promptIdentity = identity(req.modelIdentity);
  if (slot_.prepare(ctx, *engine, promptIdentity, req) == PromptSlot::Prepared::EngineDied) {
    engine = load();  // a fresh engine, which reads the history anew
    if (!engine) return engine.error();
  }
  std::optional<SlotTimings> timings;
  base::Result<void> answered = streamCompletion(ctx, *engine, std::move(*body), req.modelId, onDelta, timings);
  slot_.answered(*engine, promptIdentity, req, timings);
  if (timings) {
    base::logf("[runtime] answer_tokens chat=%s read=%lld cached=%lld generated=%lld", req.chatId.c_str(),
               static_cast<long long>(timings->read), static_cast<long long>(timings->cached),
               static_cast<long long>(timings->generated));
  }
  return answered;
}

base::Result<void> Manager::streamCompletion(const base::Context& ctx, const EngineEndpoint& engine, std::string body,
                                             const std::string& modelId, const DeltaSink& onDelta,
                                             std::optional<SlotTimings>& timings) {
  base::HttpRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.url = "http://localhost/v1/chat/completions";
  request.unixSocketPath = engine.socketPath;
  // After "[DONE]" the engine ends the body at once; reading that end keeps
  // the connection for the next question.
  request.lingerAfterStop = std::chrono::milliseconds(200);

  CompletionStream events(modelId, onDelta);
  // However the stream ends, what the engine reported of its prompt cache is
  // kept: a stopped answer has filled the slot too.
  struct ReportOnReturn {
    const CompletionStream& events;
    std::optional<SlotTimings>& out;
    ~ReportOnReturn() { out = events.timings(); }
  } report{events, timings};
  SseLineReader reader;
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
    return cutOffReason(*engine.child);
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
