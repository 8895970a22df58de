// The streamed answer to the last question of a chat, written as NDJSON
// events on the question's HTTP response:
//   loading, [preparing], [context_truncated], generating,
//   [queued, generating], (thinking | message)*, then done or error; a
//   cancelled answer just ends.
// The assistant message is stored (together with a question the caller left
// unsaved) while the engine is asked; no event leaves before that save is
// durable. While text arrives the answer is updated in memory every 300 ms
// and saved as the store's partial-save policy allows; the final state is
// saved before "done". An answer that ends incomplete for any reason but a
// stop keeps why in its "error". When the answer cannot be stored, nothing is
// streamed: the response is an error object (404 for a chat deleted
// meanwhile, else 500). Generation runs on a context of its own: a client
// that goes away does not stop it (only its wait in line); a stop request, a
// newer answer in the same chat (through the stream registry) or the end of
// the runtime do.
//
// Runs on the request's thread; the engine calls the delta sink on that same
// thread, so the answer buffers need no lock. The event lines leave from the
// AnswerEventWriter's own thread, so the generation never waits for the
// client; a client that falls behind is dropped and the answer goes on.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "chats/chat_records.h"
#include "engine/chat_request.h"
#include "http/response_writer.h"
#include "models/model.h"

namespace velmo::models {
class Store;
}

namespace velmo::settings {
class SettingsStore;
}

namespace velmo::chats {
class ChatStore;
}

namespace velmo::answers {

class StreamRegistry;

using EngineChat =
    std::function<base::Result<void>(const base::Context&, const engine::ChatRequest&, const engine::DeltaSink&)>;

// What an answer needs from the long-lived objects of the runtime.
struct AnswerServices {
  chats::ChatStore& chats;
  const settings::SettingsStore& settings;
  const models::Store& models;
  StreamRegistry& streams;
  EngineChat engine;
  std::string home;  // data directory; attachment paths are relative to it
  std::chrono::milliseconds updateInterval{300};  // partial answers into the store's memory
  // Ends when the runtime shuts down, and with it every answer.
  base::ContextPtr runtime = base::Context::background();
  // The request's context, which ends when the client goes away; a question
  // still waiting in line for the engine then ends too. None: never.
  base::ContextPtr client = nullptr;
};

// Writes the whole response for `chat`, which ends with the question.
void streamAnswer(http::ResponseWriter& writer, const chats::Chat& chat, const models::Model& model,
                  AnswerServices& services);

}  // namespace velmo::answers
