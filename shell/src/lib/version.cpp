// Compiled once per executable with that executable's version.
#include "lib/app_identity.h"

namespace velmo::shell {

std::string_view appVersion() { return VELMO_APP_VERSION; }

}  // namespace velmo::shell
