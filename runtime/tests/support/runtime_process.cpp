/*
 * Starts the runtime binary as a child process on a free loopback port and polls it over HTTP
 * until it answers. The constructor settles the home directory, arguments and environment before
 * it spawns the child; waitReady then has to succeed before a test sends requests.
 */
#include "support/runtime_process.h"

#include <thread>

#include "base/context.h"
#include "base/http_client.h"

namespace velmo::testing {

RuntimeProcess::RuntimeProcess(RuntimeOptions options) : port_(freePort()) {
  if (options.home.empty()) {
    // Held as a member declared before process_, so the directory is destroyed after the child
    // process object.
    tempHome_ = std::make_unique<TempDir>();
    home_ = tempHome_->path();
  } else {
    home_ = options.home;
  }
  std::vector<std::string> argv = {VELMO_RUNTIME_BIN, "-listen", "127.0.0.1:" + std::to_string(port_),
                                   "-home", home_};
  if (!options.llamaServer.empty()) {
    argv.push_back("-llama-server");
    argv.push_back(options.llamaServer);
  }
  argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
  if (options.maxOpenFiles > 0) {
    // The shell sets the limit and then becomes the runtime, keeping its pid.
    std::string limited = "ulimit -n " + std::to_string(options.maxOpenFiles) + " && exec \"$0\" \"$@\"";
    // After -c and the script, sh takes the next word as $0 and the rest as $@, so the exec runs
    // VELMO_RUNTIME_BIN with its arguments unchanged.
    argv.insert(argv.begin(), {"/bin/sh", "-c", limited});
  }
  auto env = options.env;
  // emplace keeps an existing key, so a value the test put in options.env wins over these
  // defaults.
  env.emplace("VELMO_TOKEN", options.token);
  env.emplace("VELMO_LISTEN", std::nullopt);
  env.emplace("VELMO_HOME", std::nullopt);
  env.emplace("VELMO_LLAMA_SERVER", std::nullopt);
  process_ = std::make_unique<ChildProcess>(std::move(argv), std::move(env));
}

bool RuntimeProcess::waitReady(int seconds) {
  base::HttpClient client;
  auto ctx = base::Context::background();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // A runtime that has already exited ends the wait at once instead of using up the deadline.
    if (!process_->running()) return false;
    base::HttpRequest req;
    req.url = baseUrl() + "/v1/health";
    req.headers.emplace_back("Host", "127.0.0.1");
    // The token may be required; health still tells us the server listens.
    auto res = client.fetch(*ctx, req);
    if (res && res->first.status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace velmo::testing
