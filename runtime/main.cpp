// velmo-runtime: reads its configuration, takes its data directory, opens its
// stores, serves the local HTTP interface until SIGINT, SIGTERM or the loss
// of its parent, then shuts down gracefully and stops the engine. Exit
// statuses: 0 after a shutdown, 1 on a fatal error, 2 for an invalid command
// line, 3 when another runtime holds the data directory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/command_line.h"
#include "app/process_control.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/log.h"
#include "engine/manager.h"
#include "http/listener.h"
#include "models/store.h"

namespace {

using namespace velmo;

constexpr int kExitDataDirInUse = 3;

// Ends at once: no cleanup runs, the engine manager is not closed.
[[noreturn]] void fatal(const base::Error& error, int status = 1) {
  base::logLine("[runtime] " + error.message());
  std::fflush(stderr);
  std::_Exit(status);
}

// Held until the process ends. A second runtime on the same directory would
// keep its own copy of the chats and save over this one's.
base::FileLock takeDataDir(const std::string& home) {
  auto lock = base::FileLock::tryLock(base::joinPath(home, base::kRuntimeLockFile));
  if (!lock) fatal(lock.error());
  if (!lock->has_value()) {
    fatal(base::Error("数据目录 " + home + " 正由另一个 Velmo 运行时使用，本运行时不会启动；请先退出另一个 Velmo"),
          kExitDataDirInUse);
  }
  return std::move(**lock);
}

int openListener(const app::RuntimeConfig& config) {
  auto fd = config.listenFd >= 0 ? http::adoptListener(config.listenFd) : http::listenTcp(config.listen);
  if (!fd) fatal(fd.error());
  return *fd;
}

}  // namespace

int main(int argc, char** argv) {
  app::initProcessGroup();
  app::ignoreBrokenPipes();
  const pid_t parent = ::getppid();

  app::CommandLine commandLine =
      app::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), app::processEnvironment());
  if (commandLine.outcome == app::CommandLine::Outcome::Help) {
    std::fputs(commandLine.usage.c_str(), stdout);
    return 0;
  }
  if (commandLine.outcome == app::CommandLine::Outcome::Invalid) {
    std::fprintf(stderr, "%s\n%s", commandLine.problem.c_str(), commandLine.usage.c_str());
    return 2;
  }
  const app::RuntimeConfig& config = commandLine.config;

  app::SignalContext signals;
  auto stop = [&signals] { signals.stop(); };
  std::thread parentWatch = app::watchParent(signals.context(), parent, stop);
  std::thread inputWatch;
  if (config.exitWithStdin) inputWatch = app::watchInput(signals.context(), STDIN_FILENO, stop);

  if (base::Result<void> made = base::ensureDir(config.home); !made) fatal(made.error());
  base::FileLock dataDir = takeDataDir(config.home);
  const int listener = openListener(config);
  auto store = models::Store::create(base::joinPath(config.home, "models"));
  if (!store) fatal(store.error());
  std::shared_ptr<engine::Manager> engine = engine::Manager::create(config.llamaServer, config.home);

  auto application =
      app::App::create(app::Options{app::kRuntimeVersion, config.token, config.home, *store, engine});
  if (!application) fatal(application.error());

  base::logf("[runtime] start listen=%s home=%s engine=%s", http::localAddress(listener).c_str(),
             config.home.c_str(), engine->available() ? "true" : "false");

  base::Result<void> ran = (*application)->run(signals.context(), listener);
  if (!ran && !signals.context()->done()) fatal(ran.error());

  signals.stop();
  if (parentWatch.joinable()) parentWatch.join();
  if (inputWatch.joinable()) inputWatch.join();
  (void)engine->close();
  if ((*application)->abandonedRequests()) {
    // Threads of cut-off requests may still use what a normal return would
    // destroy; leave without destroying anything.
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}
