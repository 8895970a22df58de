#include "support/real_engine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"

namespace velmo::testing {

namespace {

bool makeTinyModel() {
  if (base::pathExists(VELMO_TINY_MODEL_FILE)) return true;
  // Written beside and renamed, so parallel test processes never see half a file.
  std::string partial = std::string(VELMO_TINY_MODEL_FILE) + "." + std::to_string(::getpid());
  auto made = base::Process::spawn(VELMO_TINY_MODEL_BIN, {partial});
  if (!made.ok()) return false;
  auto exit = (*made)->waitFor(std::chrono::seconds(120));
  return exit && exit->ok() && std::rename(partial.c_str(), VELMO_TINY_MODEL_FILE) == 0;
}

std::optional<RealEngine> engineNamedBy(const char* variable) {
  const char* built = std::getenv(variable);
  if (!built || !*built || !base::pathExists(built) || !*VELMO_TINY_MODEL_BIN) return std::nullopt;
  if (!makeTinyModel()) return std::nullopt;
  ::setenv("LLAMA_ARG_THREADS", "2", 1);  // llama-server's own setting; our argument list is unchanged
  return RealEngine{built, VELMO_TINY_MODEL_FILE};
}

}  // namespace

std::optional<RealEngine> realEngine() { return engineNamedBy("VELMO_LLAMA_SERVER_BUILT"); }

std::optional<RealEngine> portableEngine() { return engineNamedBy("VELMO_LLAMA_SERVER_PORTABLE"); }

}  // namespace velmo::testing
