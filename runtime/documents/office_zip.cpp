/*
 * Opens an Office file through libzip, from disk or from memory, and reads its members in bounded
 * chunks. Both ways of opening end in the private constructor, which lists the members once;
 * lookups search that list and hand back a ZipMember, whose index leads readMember to the data.
 * Reads draw on one budget kept in the archive object, so what earlier reads used can shorten
 * later ones.
 */
#include "documents/office_zip.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace velmo::documents {
namespace {

// libzip's texts are English; users read the common ones in Chinese.
std::string zipErrorText(int code) {
  switch (code) {
    case ZIP_ER_NOZIP: return "不是 ZIP 压缩格式";
    case ZIP_ER_INCONS: return "压缩包结构已损坏";
    case ZIP_ER_CRC: return "校验失败，文件已损坏";
    case ZIP_ER_EOF:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK: return "文件不完整或无法读取";
    case ZIP_ER_COMPNOTSUPP: return "不支持的压缩方式";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "文件已加密";
    case ZIP_ER_MEMORY: return "内存不足";
    case ZIP_ER_NOENT:
    case ZIP_ER_OPEN: return "无法打开文件";
    default: {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      // The text belongs to the error object, so it is copied before zip_error_fini releases it.
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return text;
    }
  }
}

std::string zipErrorText(zip_error_t* error) { return zipErrorText(zip_error_code_zip(error)); }

base::Error zipOpenError(int code) { return base::Error("不是有效的 Office 文件: " + zipErrorText(code)); }

std::vector<ZipMember> listMembers(zip_t* archive) {
  std::vector<ZipMember> members;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // An entry without a readable name is skipped, so a position in this list can differ from the
    // archive index, which is why the index is stored. ZIP_FL_ENC_RAW leaves names unconverted, so
    // lookups compare the archive's own bytes.
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name) members.push_back({static_cast<zip_uint64_t>(i), name});
  }
  return members;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ZipArchive::ZipArchive(zip_t* archive, uint64_t readBudget)
    : archive_(archive), members_(listMembers(archive)), budgetLeft_(readBudget) {}

ZipArchive::~ZipArchive() { zip_discard(archive_); }

base::Result<std::unique_ptr<ZipArchive>> ZipArchive::open(const std::string& path,
                                                           uint64_t readBudget) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ) {
      return base::Error("无法读取文件: " + zipOpenError(code).message(), base::ErrorKind::FileSystem);
    }
    return zipOpenError(code);
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive, readBudget));
}

base::Result<std::unique_ptr<ZipArchive>> ZipArchive::openBytes(std::string_view bytes,
                                                                uint64_t readBudget) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return base::Error("无法读取文件");
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  // On success the archive owns the source; on failure the source is still ours and is freed here.
  // The code is taken out before zip_error_fini clears the error.
  if (!archive) {
    int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return zipOpenError(code);
  }
  zip_error_fini(&error);
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive, readBudget));
}

base::Result<void> ZipArchive::readMember(const ZipMember& member, const ChunkSink& sink) {
  zip_file_t* file = zip_fopen_index(archive_, member.index, 0);
  if (!file) return base::Error("无法打开 " + member.name + ": " + zipErrorText(zip_get_error(archive_)));
  // With the default budget of 256 MiB, 32 members read up to the 8 MiB cap use it up. For the
  // next one the limit is 0, the loop is skipped and the call succeeds without calling the sink.
  uint64_t limit = std::min(kMemberReadLimit, budgetLeft_);
  uint64_t read = 0;
  char buffer[65536];
  base::Result<void> result;
  while (read < limit) {
    uint64_t want = std::min<uint64_t>(sizeof buffer, limit - read);
    zip_int64_t n = zip_fread(file, buffer, want);
    if (n < 0) {
      result = base::Error("读取 " + member.name + " 失败: " + zipErrorText(zip_file_get_error(file)));
      break;
    }
    if (n == 0) break;
    read += static_cast<uint64_t>(n);
    if (!sink(std::string_view(buffer, static_cast<size_t>(n)))) break;
  }
  // A read that failed or was stopped by the sink is charged as well. On failure the sink may
  // already have received chunks, so an error does not mean that nothing was delivered.
  budgetLeft_ -= read;
  zip_fclose(file);
  return result;
}

std::optional<ZipMember> zipFile(const ZipArchive& archive, std::string_view name) {
  for (const ZipMember& member : archive.members()) {
    if (member.name == name) return member;
  }
  return std::nullopt;
}

std::vector<ZipMember> numberedMembers(const ZipArchive& archive, std::string_view prefix,
                                       std::string_view suffix) {
  std::vector<ZipMember> found;
  for (const ZipMember& member : archive.members()) {
    std::string_view name = member.name;
    if (name.starts_with(prefix) && name.ends_with(suffix)) found.push_back(member);
  }
  // Compares numbers, not text: slide2 comes before slide10, which a sort by name would reverse.
  // Names without a usable number count as 0 and come before slide1.
  std::stable_sort(found.begin(), found.end(), [](const ZipMember& a, const ZipMember& b) {
    return numberedPath(a.name) < numberedPath(b.name);
  });
  return found;
}

int64_t numberedPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view digits = slash == std::string_view::npos ? path : path.substr(slash + 1);
  while (!digits.empty() && !isDigit(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && !isDigit(digits.back())) digits.remove_suffix(1);
  int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // "part1a2.xml" is stripped to "1a2", where parsing stops at the "a"; that, an empty string and
  // a number too large for int64_t all give 0.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number;
}

}  // namespace velmo::documents
