/*
 * Registers runtime_connection, checks its optional restart argument, and turns the supervisor's
 * answer into a resolve or reject of the reply.
 */
#include "lib/supervision/runtime_commands.h"

#include <utility>

namespace velmo::shell {

using base::Json;
using base::Result;

void addRuntimeCommands(CommandBridge& bridge, std::shared_ptr<RuntimeSupervisor> runtime) {
  bridge.add("runtime_connection", [runtime = std::move(runtime)](const Json& args, const ReplyPtr& reply) {
    auto restart = args.find("restart");
    if (restart != args.end() && !restart->is_boolean()) {
      reply->reject(argumentError("restart", "布尔值"));
      return;
    }
    // The callback keeps its own copy of reply, because the answer may come on the supervisor
    // thread after this handler has returned.
    runtime->whenReady(
        [reply](const Result<RuntimeConnection>& connection) {
          if (connection) {
            reply->resolve(connection->toJson());
          } else {
            reply->reject(connection.error().message());
          }
        },
        restart != args.end() && restart->get<bool>());
  });
}

}  // namespace velmo::shell
