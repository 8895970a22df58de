// Fuzzes the decoding of JSON request bodies (settings and the shared field
// readers) and the request wrapper's header checks: nothing may crash, and
// decoding agrees with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/json_body.h"
#include "server/middleware.h"
#include "server/settings_routes.h"
#include "server/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto settings = velmo::server::decodeSettingsBody(text);
  auto object = velmo::server::decodeJsonObject(text);
  if (settings.ok() && !object.ok()) std::abort();
  if (object.ok()) {
    if (!object->is_object()) std::abort();
    int64_t number = 0;
    std::string string;
    bool flag = false;
    for (const auto& item : object->items()) {
      (void)velmo::server::readIntField(*object, item.key(), number);
      (void)velmo::server::readStringField(*object, item.key(), string);
      (void)velmo::server::readBoolField(*object, item.key(), flag);
    }
  }
  // A body that decodes asks only for what the settings allow.
  if (settings.ok() && !velmo::server::isAllowedContextLength(settings->contextLength)) std::abort();

  (void)velmo::server::isLoopbackHost(text);
  (void)velmo::server::isJsonContentType(text);
  (void)velmo::server::bearerTokenMatches(text, "vm_0123");
  return 0;
}
