// Fuzzes the JSON field readers that every reader of outside input shares:
// nothing may crash, a decoded text is an object, and every field of it can
// be read as every type without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto object = velmo::base::decodeJsonObject(text);
  if (object.ok()) {
    if (!object->is_object()) std::abort();
    int64_t number = 0;
    std::string string;
    bool flag = false;
    for (const auto& item : object->items()) {
      (void)velmo::base::readIntField(*object, item.key(), number);
      (void)velmo::base::readStringField(*object, item.key(), string);
      (void)velmo::base::readBoolField(*object, item.key(), flag);
    }
  }
  return 0;
}
