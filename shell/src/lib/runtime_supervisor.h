// The shell's side of velmo-runtime: start it once at launch with a fresh
// token on a free loopback port, relay its output, hand its address to the
// interface, and stop it (its whole process group) when the app exits.
//
// RuntimeState is made once, after a successful start, and never replaced.
// `baseUrl` and `token` never change; `child` is guarded by `mu`, which is
// held while signalling and never while waiting.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "lib/sidecar.h"

namespace velmo::shell {

struct RuntimeState {
  std::string baseUrl;  // "http://127.0.0.1:<port>", no trailing slash
  std::string token;
  std::mutex mu;
  std::unique_ptr<Sidecar> child;  // guarded by mu; empty once stopped
};

// Where the runtime and its data are; the defaults are the app's own paths,
// tests point them elsewhere.
struct RuntimeLaunch {
  std::function<base::Result<std::string>()> dataDir;
  std::function<base::Result<std::string>()> executableDir;
  std::function<base::Result<std::string>()> resourceDir;
  // Added after the runtime's own variables (the development origin).
  std::vector<std::pair<std::string, std::string>> extraEnv;

  static RuntimeLaunch forThisApp();
};

base::Result<std::shared_ptr<RuntimeState>> startRuntime(const RuntimeLaunch& launch);

// SIGTERM to the runtime's process group, or a kill of the runtime alone when
// the group cannot be signalled. Does not wait; safe to call again (later
// calls find nothing). Returns the stopped child for a caller that must wait
// for its end (a restart); dropping it closes the child's standard input.
std::unique_ptr<Sidecar> stopRuntime(RuntimeState& state);

// The answer of runtime_connection: {"base_url", "token"}.
base::OrderedJson runtimeConnection(const RuntimeState& state);

// "vm_" and the 32 bytes as 64 lowercase hex digits.
std::string tokenFromBytes(const std::array<uint8_t, 32>& bytes);
base::Result<std::string> makeToken();

// A port on 127.0.0.1 that was free a moment ago (the listener is closed
// again at once).
base::Result<uint16_t> reservePort();

// The relay's line for one runtime output line: "[velmo-runtime] " and the
// line, invalid UTF-8 replaced.
std::string relayLine(std::string_view line);
std::string terminationLine(const SidecarExit& exit);

}  // namespace velmo::shell
