// The chat, message and attachment endpoints under /v1/chats: list, create,
// read, rename and delete chats; questions and regenerations, which hand over
// to the answer stream on the same response; image previews; stop.
//
// registerChatRoutes is called once from App::routes(); the handlers share
// the app's stores and one stream registry owned by the registered routes.
#pragma once

#include "http/router.h"

namespace velmo::server {

class App;

void registerChatRoutes(http::Router& router, App& app);

}  // namespace velmo::server
