// The answer endpoints: POST /v1/chats/{id}/messages (a question, with its
// uploads), /regenerate (the last answer again) and /stop. A question and a
// regeneration hand over to the answer stream on the same response; stop
// cancels the chat's running answer through the stream registry, which the
// registered routes own.
//
// registerAnswerRoutes is called once, before serving; its handlers share the
// stores, which guard themselves, and the stream registry (its own lock).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "http/router.h"

namespace velmo::chats {
class ChatStore;
}
namespace velmo::engine {
class Manager;
}
namespace velmo::models {
class Store;
}
namespace velmo::settings {
class SettingsStore;
}

namespace velmo::answers {

struct AnswerRouteDependencies {
  chats::ChatStore& chats;
  const settings::SettingsStore& settings;
  const models::Store& models;
  std::shared_ptr<engine::Manager> engine;
  std::string home;  // data directory; attachment paths are relative to it
  // Ends when the runtime shuts down, and with it every answer.
  base::ContextPtr lifetime;
};

void registerAnswerRoutes(http::Router& router, const AnswerRouteDependencies& dependencies);

}  // namespace velmo::answers
