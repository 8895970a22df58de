// libFuzzer target: arbitrary bytes as a DOCX, PPTX and XLSX archive. The
// readers must return text or an error, within their memory bounds, never
// crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "documents/office_documents.h"

using namespace velmo::documents;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::unique_ptr<ZipArchive> openArchive(std::string_view bytes) {
  velmo::base::Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::openBytes(bytes);
  return archive ? std::move(*archive) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto archive = openArchive(bytes)) {
    velmo::base::Result<std::string> text = extractDocx(*archive);
    if (text) check(velmo::base::isValidUtf8(*text));
  }
  if (auto archive = openArchive(bytes)) {
    std::string text = extractPptx(*archive);
    check(velmo::base::isValidUtf8(text));
  }
  if (auto archive = openArchive(bytes)) {
    velmo::base::Result<std::string> text = extractXlsx(*archive);
    if (text) check(velmo::base::isValidUtf8(*text));
  }
  return 0;
}
