// libFuzzer target, structure-aware: the input is the XML of an Office
// document's members, wrapped here into a valid archive, so that mutations
// reach the XML readers instead of breaking the archive around them (libzip
// is not instrumented: random archive bytes teach the fuzzer nothing).
//
// Input: byte 0 picks the document (modulo 3: DOCX, PPTX, XLSX); the rest is
// split at 0xFF bytes (never part of well-formed UTF-8 XML) into members:
// - DOCX: word/document.xml;
// - PPTX: ppt/slides/slide1.xml, slide2.xml, ...;
// - XLSX: xl/sharedStrings.xml, then xl/worksheets/sheet1.xml, sheet2.xml, ...
// The readers must return valid UTF-8 text or an error, never crash.
// Seeds: tools/doc-fixtures/make-bench-docs --fuzz-seeds members.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "documents/office_documents.h"

using namespace velmo::documents;

namespace {

constexpr size_t kMaxMembers = 8;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::string_view> splitMembers(std::string_view rest) {
  std::vector<std::string_view> members;
  while (members.size() + 1 < kMaxMembers) {
    size_t separator = rest.find('\xff');
    if (separator == std::string_view::npos) break;
    members.push_back(rest.substr(0, separator));
    rest.remove_prefix(separator + 1);
  }
  members.push_back(rest);
  return members;
}

std::vector<std::string> memberNames(int kind, size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    if (kind == 0) {
      names.push_back(i == 0 ? "word/document.xml" : "word/extra" + std::to_string(i) + ".xml");
    } else if (kind == 1) {
      names.push_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml");
    } else {
      names.push_back(i == 0 ? "xl/sharedStrings.xml" : "xl/worksheets/sheet" + std::to_string(i) + ".xml");
    }
  }
  return names;
}

// An archive of stored (uncompressed) members, built in memory.
std::string archiveOf(const std::vector<std::string>& names, const std::vector<std::string_view>& contents) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (!buffer) return {};
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  if (!archive) {
    zip_source_free(buffer);
    return {};
  }
  for (size_t i = 0; i < names.size(); ++i) {
    zip_source_t* member = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
    zip_int64_t index = member ? zip_file_add(archive, names[i].c_str(), member, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      zip_source_free(member);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  std::string bytes;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
  } else if (zip_source_open(buffer) == 0) {
    char chunk[65536];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
      bytes.append(chunk, static_cast<size_t>(n));
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 3;
  std::vector<std::string_view> contents =
      splitMembers(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string bytes = archiveOf(memberNames(kind, contents.size()), contents);
  velmo::base::Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::openBytes(bytes);
  check(archive.ok());
  if (kind == 0) {
    velmo::base::Result<std::string> text = extractDocx(**archive);
    if (text) check(velmo::base::isValidUtf8(*text));
  } else if (kind == 1) {
    check(velmo::base::isValidUtf8(extractPptx(**archive)));
  } else {
    velmo::base::Result<std::string> text = extractXlsx(**archive);
    if (text) check(velmo::base::isValidUtf8(*text));
  }
  return 0;
}
