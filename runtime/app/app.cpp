/*
 * Builds the application from its stores and serves it until the context ends or the server stops
 * by itself. create() fills the stores first, because routes() dereferences them. run() serves on
 * a second thread while the caller's thread waits for either event, then cancels the work tied to
 * lifetime_, shuts the server down and joins the thread.
 */
#include "app/app.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "answers/answer_routes.h"
#include "app/health_route.h"
#include "app/middleware.h"
#include "base/files.h"
#include "chats/chat_routes.h"
#include "http/server.h"
#include "models/model_routes.h"
#include "settings/settings_routes.h"

namespace velmo::app {

base::Result<std::shared_ptr<App>> App::create(Options opts) {
  // Copied now, since opts is moved into the App on the next line.
  std::string home = opts.home;
  std::shared_ptr<App> app(new App(std::move(opts)));
  auto chats = chats::newChatStore(base::joinPath(home, "chats.json"));
  if (!chats) return chats.error();
  app->chats_ = std::move(*chats);
  auto settingsStore = settings::newSettingsStore(base::joinPath(home, "settings.json"));
  if (!settingsStore) return settingsStore.error();
  app->settings_ = std::move(*settingsStore);
  if (app->opts_.engine) app->opts_.engine->setDevicePreference(app->settings_->devicePreference());
  app->routes();
  return app;
}

void App::routes() {
  registerHealthRoute(router_, {opts_.version, *opts_.engine});
  settings::registerSettingsRoutes(router_, {*settings_, opts_.engine.get()});
  models::registerModelRoutes(router_, {*opts_.models, *opts_.engine});
  chats::registerChatRoutes(router_, {*chats_, *opts_.engine, opts_.home});
  answers::registerAnswerRoutes(router_, {*chats_, *settings_, *opts_.models, opts_.engine, opts_.home, lifetime_});
}

http::Handler App::handler() {
  return middleware(opts_.token, [this](http::ResponseWriter& w, http::Request& r) { router_.serve(w, r); });
}

base::Result<void> App::run(const base::ContextPtr& ctx, int listeningFd) {
  http::Server server(handler());
  server.adopt(listeningFd);

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<void>> served;  // guarded by mu
  std::thread serving([&] {
    base::Result<void> result = server.serve();
    std::lock_guard lock(mu);
    served = std::move(result);
    cv.notify_all();
  });
  {
    std::stop_callback wake(ctx->token(), [&] {
      // Holding mu keeps the notification from falling between the waiter's check of ctx and its
      // sleep, where it would be lost.
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    // Locked only after wake exists: if ctx has already ended, stop_callback runs its lambda
    // inside the constructor, on this thread, and that lambda locks mu.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return served.has_value() || ctx->done(); });
  }

  // Running answers end now and save what they have, so the grace period
  // is not spent waiting for them.
  lifetime_->cancel();
  base::Result<void> result;
  if (ctx->done()) {
    result = server.shutdown(kShutdownGrace);
    // Cut-off requests usually end within moments of their sockets closing.
    if (!result && !server.waitForConnections(std::chrono::seconds(1))) abandonedRequests_ = true;
  } else {
    std::lock_guard lock(mu);
    // The wait ended without ctx, so served holds a value.
    result = *served;
    (void)server.shutdown(std::chrono::milliseconds(0));
  }
  serving.join();
  return result;
}

}  // namespace velmo::app
