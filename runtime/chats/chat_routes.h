// The chat endpoints under /v1/chats: list, create, read, rename and delete
// chats, and the preview of an image attached to a message. Questions,
// regenerations and stops, which stream answers, are the answer routes'.
//
// registerChatRoutes is called once, before serving; its handlers share the
// chat store, which guards itself (chat_store.h), and run on any request
// thread.
#pragma once

#include <string>

#include "http/router.h"

namespace velmo::engine {
class Manager;
}

namespace velmo::chats {

class ChatStore;

struct ChatRouteDependencies {
  ChatStore& chats;
  // Forgets the prompt states of a deleted chat.
  engine::Manager& engine;
  std::string home;  // data directory; attachment paths are relative to it
};

void registerChatRoutes(http::Router& router, const ChatRouteDependencies& dependencies);

}  // namespace velmo::chats
