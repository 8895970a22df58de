// velmo-pdf-text: reads a path on standard input, then the PDF at that path
// with poppler, and writes the text of its pages, in order, to standard
// output (see pdf_protocol.h). It runs in a process of its own, with CPU and
// memory limits set by the runtime, because a hostile PDF can crash or hang
// the reader.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "documents/pdf_protocol.h"
#include "documents/settled_text.h"

namespace {

using velmo::documents::kPdfReaderAborted;
using velmo::documents::kPdfReaderFailed;
using velmo::documents::kPdfTextLimit;
using velmo::documents::kPdfTextOk;

void ignorePopplerMessage(const std::string&, void*) {}

template <typename Bytes>
bool readAll(int fd, Bytes& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buffer, buffer + n);
  }
}

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the helper as soon as the answer is written: freeing the document and
// the library's tables would only delay the exit the runtime waits for.
[[noreturn]] void answer(int status, std::string_view output) {
  writeAll(output);
  ::_exit(status);
}

// Pages in order until the text settles what a document keeps (or reaches
// kPdfTextLimit), so a long document costs no more than its first pages.
// Each page is made valid UTF-8 on its own; pages are joined by line feeds.
std::string pagesText(poppler::document& document) {
  std::string text;
  velmo::documents::SettledText settled;
  for (int i = 0; i < document.pages() && text.size() < kPdfTextLimit && !settled.settled(text); ++i) {
    std::unique_ptr<poppler::page> page(document.create_page(i));
    if (!page) continue;
    if (i > 0) text += '\n';
    poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    text += velmo::base::toValidUtf8(std::string_view(utf8.data(), utf8.size()));
  }
  if (text.size() > kPdfTextLimit) text.resize(kPdfTextLimit);
  return text;
}

// A one-page document with one word, read once before the real one arrives.
constexpr std::string_view kWarmUpPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]/Contents 4 0 R"
    "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
    "4 0 obj<</Length 35>>stream\nBT /F1 12 Tf 10 100 Td (warm) Tj ET\nendstream endobj\n"
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// The library sets up its global tables (character names, encodings, the
// UTF-16 converter) when the first document opens and drops them when the
// last one closes. Opening a document while the helper still waits for its
// path, and keeping it open, takes that off the time a user waits for.
std::unique_ptr<poppler::document> warmUp() {
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(kWarmUpPdf.data(), static_cast<int>(kWarmUpPdf.size())));
  if (document) (void)pagesText(*document);
  return document;
}

[[noreturn]] void run() {
  poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
  std::unique_ptr<poppler::document> warm = warmUp();
  std::string path;
  if (!readAll(STDIN_FILENO, path) || path.empty()) answer(kPdfReaderFailed, "没有收到 PDF 文件");
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) answer(kPdfReaderFailed, "无法打开 PDF 文件");
  std::vector<char> data;
  bool read = readAll(file, data);
  ::close(file);
  if (!read) answer(kPdfReaderFailed, "无法读取 PDF 文件");
  if (data.empty()) answer(kPdfReaderFailed, "PDF 文件为空");
  std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
  if (!document) answer(kPdfReaderFailed, "不是有效的 PDF 文件或文件已损坏");
  if (document->is_locked()) answer(kPdfReaderFailed, "PDF 文件已加密，无法读取");
  answer(kPdfTextOk, pagesText(*document));
}

}  // namespace

int main() {
  try {
    run();
  } catch (const std::bad_alloc&) {
    answer(kPdfReaderAborted, "内存不足");
  } catch (const std::exception& e) {
    answer(kPdfReaderAborted, e.what());
  } catch (...) {
    answer(kPdfReaderAborted, "未知错误");
  }
}
