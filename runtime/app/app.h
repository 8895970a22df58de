// The HTTP application: owns the long-lived stores, the route table and the
// request wrapper, created once by the process entry and shared by every
// request thread. Nothing here is replaced after create(); each store guards
// itself (see their headers).
//
// Each feature registers its own routes with one call from App::routes()
// (registerChatRoutes, registerAnswerRoutes, ...), handing over the objects
// its handlers share; the App keeps them alive as long as the router.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "chats/chat_store.h"
#include "engine/manager.h"
#include "http/router.h"
#include "models/store.h"
#include "settings/settings_store.h"

namespace velmo::app {

inline constexpr char kRuntimeVersion[] = "0.1.0-dev";
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

struct Options {
  std::string version;
  std::string token;  // empty: requests are not authenticated
  std::string home;   // data directory; attachment paths are relative to it
  std::shared_ptr<models::Store> models;    // required
  std::shared_ptr<engine::Manager> engine;  // required
};

class App {
 public:
  // Opens chats.json and settings.json in opts.home (their errors are
  // returned unchanged) and registers the routes.
  static base::Result<std::shared_ptr<App>> create(Options opts);

  // Serves on the listening socket `listeningFd` (closed at the end) until
  // `ctx` ends, then shuts down gracefully within kShutdownGrace. Errors: a
  // serve failure; the deadline error when requests were still running at
  // the end of the grace period (they are then cut off).
  base::Result<void> run(const base::ContextPtr& ctx, int listeningFd);

  // The router behind the request wrapper: what the server runs per request.
  http::Handler handler();
  // Some cut-off request threads were still running when run() returned.
  bool abandonedRequests() const { return abandonedRequests_; }

 private:
  explicit App(Options opts) : opts_(std::move(opts)) {}
  void routes();

  Options opts_;
  http::Router router_;
  std::unique_ptr<chats::ChatStore> chats_;
  std::unique_ptr<settings::SettingsStore> settings_;
  // Ends when run() begins to shut down: work that outlives its request, such
  // as an answer whose client went away, ends with it.
  const base::ContextPtr lifetime_ = base::Context::withCancel(nullptr);
  std::atomic<bool> abandonedRequests_{false};
};

}  // namespace velmo::app
