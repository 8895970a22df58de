// Fuzzes the decoding of the settings body: nothing may crash, a body that
// decodes is a JSON object, and it asks only for what the settings allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_fields.h"
#include "settings/settings_routes.h"
#include "settings/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto settings = velmo::settings::decodeSettingsBody(text);
  if (settings.ok() && !velmo::base::decodeJsonObject(text).ok()) std::abort();
  if (settings.ok() && !velmo::settings::isAllowedContextLength(settings->contextLength)) std::abort();
  return 0;
}
