#include "lib/app/app.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/origins.h"
#include "base/process.h"
#include "lib/app/app_commands.h"
#include "lib/app/app_window.h"
#include "lib/app/single_instance.h"
#include "lib/bridge/command_bridge.h"
#include "lib/identity/app_identity.h"
#include "lib/identity/app_paths.h"
#include "lib/page/asset_server.h"
#include "lib/page/url_policy.h"
#include "lib/picker/picker_commands.h"
#include "lib/platform/window_host.h"
#include "lib/supervision/runtime_commands.h"
#include "lib/supervision/runtime_supervisor.h"
#include "lib/updater/updater_commands.h"

namespace velmo::shell {

namespace {

// A stopping runtime finishes its requests (5 s) and its engine (3 s) before
// it lets go of the data directory; one that takes longer is killed.
constexpr std::chrono::seconds kRestartWaitLimit{15};
// How long a second start waits for the first instance to answer.
constexpr std::chrono::seconds kActivateWaitLimit{10};

struct LaunchOptions {
  bool automation = false;
  bool dev = false;
  bool version = false;
};

LaunchOptions parseLaunchOptions(int argc, char** argv) {
  LaunchOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") options.automation = true;
    if (arg == "--dev") options.dev = true;
    if (arg == "--version") options.version = true;
  }
  return options;
}

WindowSettings windowSettings(const LaunchOptions& options, const base::Result<std::string>& bundleDir) {
  WindowSettings settings = appWindowSettings();
  if (options.dev) {
    settings.bridgeScriptOrigin = std::string(base::kDevServerOrigin);
    settings.url = settings.bridgeScriptOrigin + "/";
  }
  settings.automation = options.automation;
  if (bundleDir) settings.iconPath = base::joinPath(*bundleDir, "icons/icon.png");
  return settings;
}

// Starts this program again from the path it was started from: after an
// update that path holds the new bundle (while /proc/self/exe names the old,
// removed one). It keeps this instance's standard streams and environment,
// and no other descriptor; it is never reaped here, as this instance ends
// right after.
void relaunch(const std::string& bundleDir, int argc, char** argv) {
  base::SpawnPlan plan;
  plan.program = base::joinPath(bundleDir, "velmo");
  plan.args.assign(argv + 1, argv + argc);
  if (auto started = base::spawnChild(plan); !started) {
    std::fprintf(stderr, "restart failed: %s\n", started.error().message().c_str());
  }
}

class Application {
 public:
  Application(WindowHost& host, const LaunchOptions& options, std::unique_ptr<PrimaryInstance> instance)
      : host_(host), options_(options), instance_(std::move(instance)), bundleDir_(executableDir()) {}

  int run(int argc, char** argv) {
    std::printf("[velmo] start version=%.*s\n", static_cast<int>(appVersion().size()), appVersion().data());
    std::fflush(stdout);
    WindowSettings settings = windowSettings(options_, bundleDir_);
    CommandBridge bridge({settings.bridgeScriptOrigin});
    WindowHandlers handlers;
    handlers.serveScheme = [](std::string_view path) { return serveAsset(embeddedAssets(), path); };
    handlers.onMessage = [&bridge](std::string_view uri, std::string_view message, const ReplyPtr& reply) {
      bridge.dispatch(uri, message, reply);
    };
    handlers.onExternalLink = [this](const std::string& url) { openExternalLink(url); };
    handlers.onDestroyed = [this] { requestExit(exitCode_, restart_); };
    if (auto opened = host_.open(settings, std::move(handlers)); !opened) {
      std::fprintf(stderr, "error while running Velmo: %s\n", opened.error().message().c_str());
      return 1;
    }
    auto showWindow = [this](std::string token) {
      host_.post([this, token = std::move(token)] { host_.present(token); });
    };
    if (auto serving = instance_->serve(showWindow); !serving) {
      // Later starts then wait for an answer in vain and say so; this one
      // works as ever.
      std::fprintf(stderr, "[velmo] 无法接收其他启动的请求：%s\n", serving.error().message().c_str());
    }

    RuntimeLaunch launch = RuntimeLaunch::forThisApp();
    if (options_.dev) launch.extraEnv.emplace_back(base::kDevOriginVariable, std::string(base::kDevServerOrigin));
    auto runtime = RuntimeSupervisor::start(launch);
    if (!runtime) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   runtime.error().message().c_str());
      return 1;
    }
    runtime_ = *runtime;
    addAppCommands(bridge, &host_, [this](int code, bool restart) { requestExit(code, restart); });
    addRuntimeCommands(bridge, runtime_);
    addPickerCommands(bridge, &host_);
    std::shared_ptr<Updater> updater = makeUpdater();
    updater->recoverInterruptedInstall();
    addUpdaterCommands(bridge, &host_, updater);

    host_.run();
    // Closing the window must not cut an update off between its renames; a
    // check or download in progress ends here.
    updater->close();
    runtime_->stop();
    if (restart_) restartApp(argc, argv);
    return exitCode_;
  }

 private:
  void requestExit(int code, bool restart) {
    exitCode_ = code;
    restart_ = restart;
    if (runtime_) runtime_->stop();
    host_.quit();
  }

  // The new instance starts once the runtime has let go of the data
  // directory and this instance has let go of the app's lock.
  void restartApp(int argc, char** argv) {
    if (!runtime_->waitStopped(kRestartWaitLimit)) {
      std::fprintf(stderr, "[velmo] 本地运行时没有按时退出\n");
    }
    instance_->release();
    if (bundleDir_) {
      relaunch(*bundleDir_, argc, argv);
    } else {
      std::fprintf(stderr, "restart failed: %s\n", bundleDir_.error().message().c_str());
    }
  }

  std::shared_ptr<Updater> makeUpdater() const {
    UpdaterSettings settings;
    settings.endpoint = std::string(updateEndpoint());
    settings.publicKey = std::string(updatePublicKey());
    settings.target = {"linux", std::string(buildArch()), std::string(appVersion())};
    if (bundleDir_) settings.bundleDir = *bundleDir_;
    return std::make_shared<Updater>(std::move(settings));
  }

  void openExternalLink(const std::string& url) {
    if (auto checked = checkOpenableUrl(url)) (void)host_.openWithSystem(*checked);
  }

  WindowHost& host_;
  LaunchOptions options_;
  std::unique_ptr<PrimaryInstance> instance_;
  base::Result<std::string> bundleDir_;  // where this program was started from
  std::shared_ptr<RuntimeSupervisor> runtime_;
  int exitCode_ = 0;
  bool restart_ = false;
};

// The data directory is made private before anything else creates it (the
// web view would make it 0755). Returns the app's lock, or nothing when
// another instance holds it: that one has then been asked to show its window
// (the exit status is in `status`).
std::unique_ptr<PrimaryInstance> claimInstance(int& status) {
  status = 1;
  auto dataDir = appDataDir();
  if (!dataDir) {
    std::fprintf(stderr, "resolve app data failed: %s\n", dataDir.error().message().c_str());
    return nullptr;
  }
  if (auto made = prepareAppDataDir(*dataDir); !made) {
    std::fprintf(stderr, "create app data failed: %s\n", made.error().message().c_str());
    return nullptr;
  }
  auto claimed = PrimaryInstance::claim(*dataDir);
  if (!claimed) {
    std::fprintf(stderr, "error while running Velmo: %s\n", claimed.error().message().c_str());
    return nullptr;
  }
  if (claimed->has_value()) return std::move(**claimed);
  if (auto activated = activateRunningInstance(*dataDir, kActivateWaitLimit); !activated) {
    std::fprintf(stderr, "[velmo] Velmo 已在运行，但无法切换到它的窗口：%s\n", activated.error().message().c_str());
    return nullptr;
  }
  std::printf("[velmo] Velmo 已在运行，已切换到它的窗口\n");
  status = 0;
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  LaunchOptions options = parseLaunchOptions(argc, argv);
  if (options.version) {
    std::printf("%.*s %.*s\n", static_cast<int>(kProductName.size()), kProductName.data(),
                static_cast<int>(appVersion().size()), appVersion().data());
    return 0;
  }
  int code = 0;
  std::unique_ptr<PrimaryInstance> instance = claimInstance(code);
  if (!instance) {
    std::fflush(stdout);
    return code;
  }
  // Never destroyed: workers (a file dialog, an update check) may still post
  // to it while the process ends.
  WindowHost* host = makeWindowHost(argc, argv).release();
  if (!host) {
    std::fprintf(stderr, "error while running Velmo: 没有可用的图形显示（DISPLAY 未设置或无法连接）\n");
    return 1;
  }
  code = Application(*host, options, std::move(instance)).run(argc, argv);
  // End here, without static destructors: a worker (an update check, a file
  // read) may still be finishing and must not meet half-destroyed globals.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace velmo::shell
