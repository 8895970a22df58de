// Fuzzes the request wrapper's header checks (Host, Content-Type,
// Authorization): nothing may crash, whatever a client sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/middleware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmo::app::isLoopbackHost(text);
  (void)velmo::app::isJsonContentType(text);
  (void)velmo::app::bearerTokenMatches(text, "vm_0123");
  return 0;
}
