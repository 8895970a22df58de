// velmo-runtime: reads its configuration, opens its stores, serves the local
// HTTP interface until SIGINT, SIGTERM or the loss of its parent, then shuts
// down gracefully and stops the engine. Exit statuses: 0 after a shutdown,
// 1 on a fatal error, 2 for an invalid command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "engine/manager.h"
#include "models/store.h"
#include "server/app.h"
#include "server/command_line.h"
#include "server/process_control.h"

namespace {

using namespace velmo;

// Ends at once: no cleanup runs, the engine manager is not closed.
[[noreturn]] void fatal(const base::Error& error) {
  base::logLine("[runtime] " + error.message());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  server::initProcessGroup();
  server::ignoreBrokenPipes();
  const pid_t parent = ::getppid();

  server::CommandLine commandLine =
      server::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), server::processEnvironment());
  if (commandLine.outcome == server::CommandLine::Outcome::Help) {
    std::fputs(commandLine.usage.c_str(), stdout);
    return 0;
  }
  if (commandLine.outcome == server::CommandLine::Outcome::Invalid) {
    std::fprintf(stderr, "%s\n%s", commandLine.problem.c_str(), commandLine.usage.c_str());
    return 2;
  }
  const server::RuntimeConfig& config = commandLine.config;

  if (base::Result<void> made = base::ensureDir(config.home); !made) fatal(made.error());
  auto store = models::Store::New(base::joinPath(config.home, "models"));
  if (!store) fatal(store.error());
  std::shared_ptr<engine::Manager> engine = engine::Manager::New(config.llamaServer, config.home);

  auto app =
      server::App::New(server::Options{server::kRuntimeVersion, config.token, config.home, *store, engine});
  if (!app) fatal(app.error());

  server::SignalContext signals;
  std::thread parentWatch = server::watchParent(signals.context(), parent, [&signals] { signals.stop(); });
  base::logf("[runtime] start listen=%s home=%s engine=%s", config.listen.c_str(), config.home.c_str(),
             engine->Available() ? "true" : "false");

  base::Result<void> ran = (*app)->Run(signals.context(), config.listen);
  if (!ran && !signals.context()->done()) fatal(ran.error());

  signals.stop();
  if (parentWatch.joinable()) parentWatch.join();
  (void)engine->Close();
  if ((*app)->abandonedRequests()) {
    // Threads of cut-off requests may still use what a normal return would
    // destroy; leave without destroying anything.
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}
