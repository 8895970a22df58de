// Fuzzes the decoding of the settings body and the request wrapper's header
// checks: nothing may crash, and the settings decoding agrees with the JSON
// object decoding it builds on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_fields.h"
#include "server/middleware.h"
#include "server/settings_routes.h"
#include "server/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto settings = velmo::server::decodeSettingsBody(text);
  auto object = velmo::base::decodeJsonObject(text);
  if (settings.ok() && !object.ok()) std::abort();
  // A body that decodes asks only for what the settings allow.
  if (settings.ok() && !velmo::server::isAllowedContextLength(settings->contextLength)) std::abort();

  (void)velmo::server::isLoopbackHost(text);
  (void)velmo::server::isJsonContentType(text);
  (void)velmo::server::bearerTokenMatches(text, "vm_0123");
  return 0;
}
