// libFuzzer target: the plain-text path from raw bytes to the model's block.
// Whatever the bytes, the kept text is valid UTF-8 within 64 KiB plus its
// marker, and the prompt block is well formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "documents/documents.h"

using namespace velmo;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)documents::isSupportedDocument(bytes);
  std::string valid = base::toValidUtf8(bytes);
  check(base::isValidUtf8(valid));
  std::string kept = documents::truncateDocument(base::trimSpace(valid));
  check(base::isValidUtf8(kept));
  check(kept.size() <= 65536 + std::string_view("\n\n[附件内容过长，已在本机截断]").size());
  std::string block = documents::documentPrompt("fuzz.txt", kept);
  check(base::isValidUtf8(block));
  check(block.starts_with("\n\n--- 本地附件：fuzz.txt ---\n"));
  check(block.ends_with("\n--- 附件结束 ---"));
  return 0;
}
