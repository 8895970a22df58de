// Settings fixed when an executable is built: its version and its update
// service. Compiled once per executable with that executable's values.
//
// Test builds (VELMO_UPDATE_SETTINGS_FROM_ENV) take the update endpoint and
// public key from VELMO_TEST_UPDATE_ENDPOINT and VELMO_TEST_UPDATE_PUBLIC_KEY
// instead, so that a test can point them at its own update server and key;
// the application itself never reads them from the environment.
#include <cstdlib>

#include "lib/identity/app_identity.h"

namespace velmo::shell {

std::string_view appVersion() { return VELMO_APP_VERSION; }

#ifdef VELMO_UPDATE_SETTINGS_FROM_ENV
namespace {
std::string_view fromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace
std::string_view updateEndpoint() { return fromEnv("VELMO_TEST_UPDATE_ENDPOINT"); }
std::string_view updatePublicKey() { return fromEnv("VELMO_TEST_UPDATE_PUBLIC_KEY"); }
#else
std::string_view updateEndpoint() { return VELMO_UPDATE_ENDPOINT; }
std::string_view updatePublicKey() { return VELMO_UPDATE_PUBLIC_KEY; }
#endif

std::string_view buildArch() { return VELMO_BUILD_ARCH; }

}  // namespace velmo::shell
