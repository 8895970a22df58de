// Arbitrary bytes as chats.json: loading must fail cleanly or give records
// that encode and load back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chats/chat_records.h"
#include "chats/chat_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velmo::chats::splitLegacyThinking(text);
  velmo::chats::titleFrom(text);

  auto chats = velmo::chats::decodeChatsFile(text);
  if (!chats) return 0;
  std::string encoded = velmo::chats::encodeChatsFile(*chats);
  auto again = velmo::chats::decodeChatsFile(encoded);
  if (!again || velmo::chats::encodeChatsFile(*again) != encoded) std::abort();
  return 0;
}
