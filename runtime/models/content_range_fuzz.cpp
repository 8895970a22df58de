// Arbitrary bytes as a mirror's Content-Range header or as a test catalog:
// parsing must fail cleanly or give values that print back to a header that
// parses to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models/catalog.h"
#include "models/download_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<velmo::models::Model> catalog = velmo::models::builtinCatalog("http://127.0.0.1:1");
  (void)velmo::models::applyCatalogOverrides(catalog, text);

  auto range = velmo::models::parseContentRange(text);
  if (!range) return 0;
  std::string printed = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                        std::to_string(range->total);
  auto again = velmo::models::parseContentRange(printed);
  if (!again || again->start != range->start || again->end != range->end || again->total != range->total) {
    std::abort();
  }
  return 0;
}
