// Arbitrary bytes as chats.json: loading must fail cleanly or give records
// that encode and load back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/chat_records.h"
#include "server/chat_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velmo::server::splitLegacyThinking(text);
  velmo::server::titleFrom(text);

  auto chats = velmo::server::decodeChatsFile(text);
  if (!chats) return 0;
  std::string encoded = velmo::server::encodeChatsFile(*chats);
  auto again = velmo::server::decodeChatsFile(encoded);
  if (!again || velmo::server::encodeChatsFile(*again) != encoded) std::abort();
  return 0;
}
