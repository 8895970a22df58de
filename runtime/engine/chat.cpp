// Manager::Chat: one streamed completion from the running engine.
#include <string>

#include "base/utf8.h"
#include "engine/completion_stream.h"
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
  base::Result<std::string> engineURL =
      ensureLoaded(ctx, req.modelID, req.modelPath, req.visionPath, req.contextLength);
  if (!engineURL) return engineURL.error();
  request.url = *engineURL + "/v1/chat/completions";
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
  std::string statusLine;
  std::string errorBody;
  std::optional<base::Error> readFailure;
  bool stoppedEarly = false;

  base::HttpHandlers handlers;
  handlers.onHead = [&](const base::HttpResponseHead& head) {
    status = head.status;
    statusLine = head.statusLine;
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
  if (!head && (!errorStatus || ctx.done())) return head.error();
  if (errorStatus) {
    return base::Error("推理引擎返回 " + statusLine + "：" + std::string(base::trimSpace(errorBody)),
                       base::ErrorKind::Http, static_cast<int>(status));
  }
  if (cancelled) {
    if (auto err = ctx.err()) return *err;
  }
  if (readFailure) return *readFailure;
  if (events.failed()) return *events.failed();
  if (!stoppedEarly) {
    (void)reader.finish(onLine);
    if (events.failed()) return *events.failed();
  }
  return events.finish();
}

}  // namespace velmo::engine
