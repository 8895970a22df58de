// What tests that drive the real llama-server need: the engine built by
// scripts/build-engine (named by VELMO_LLAMA_SERVER_BUILT) and the tiny
// random-weight model from tools/tiny-model, made once per build directory.
#pragma once

#include <optional>
#include <string>

namespace velmo::testing {

struct RealEngine {
  std::string server;  // llama-server
  std::string model;   // the tiny GGUF model
};

// Both paths, or nullopt when the engine is not built (the test then skips).
// Also caps llama-server's threads: on a shared machine a thread per core
// mostly waits for the busiest core.
std::optional<RealEngine> realEngine();

// The same with the bundle's portable engine, which carries the Vulkan
// backend (scripts/build-engine --portable, named by
// VELMO_LLAMA_SERVER_PORTABLE).
std::optional<RealEngine> portableEngine();

}  // namespace velmo::testing
