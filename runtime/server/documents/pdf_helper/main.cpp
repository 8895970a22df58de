// velmo-pdf-text: reads the PDF on standard input with poppler and writes the
// text of its pages, in order, to standard output (see pdf_protocol.h). It
// runs in a process of its own, with CPU and memory limits set by the
// runtime, because a hostile PDF can crash or hang the reader.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "server/documents/pdf_protocol.h"

namespace {

using velmo::server::kPdfReaderAborted;
using velmo::server::kPdfReaderFailed;
using velmo::server::kPdfTextLimit;
using velmo::server::kPdfTextOk;

void ignorePopplerMessage(const std::string&, void*) {}

bool readAll(int fd, std::vector<char>& out) {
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

int answer(int status, std::string_view output) {
  writeAll(output);
  return status;
}

// Pages in order until kPdfTextLimit bytes are collected, so a long document
// costs no more than its first pages.
std::string pagesText(poppler::document& document) {
  std::string text;
  for (int i = 0; i < document.pages() && text.size() < kPdfTextLimit; ++i) {
    std::unique_ptr<poppler::page> page(document.create_page(i));
    if (!page) continue;
    if (i > 0) text += '\n';
    poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    text.append(utf8.begin(), utf8.end());
  }
  if (text.size() > kPdfTextLimit) text.resize(kPdfTextLimit);
  return text;
}

int run() {
  poppler::set_debug_error_function(ignorePopplerMessage, nullptr);
  std::vector<char> data;
  if (!readAll(STDIN_FILENO, data)) return answer(kPdfReaderFailed, "无法读取 PDF 文件");
  if (data.empty()) return answer(kPdfReaderFailed, "PDF 文件为空");
  std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
  if (!document) return answer(kPdfReaderFailed, "不是有效的 PDF 文件或文件已损坏");
  if (document->is_locked()) return answer(kPdfReaderFailed, "PDF 文件已加密，无法读取");
  return answer(kPdfTextOk, pagesText(*document));
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return answer(kPdfReaderAborted, "内存不足");
  } catch (const std::exception& e) {
    return answer(kPdfReaderAborted, e.what());
  } catch (...) {
    return answer(kPdfReaderAborted, "未知错误");
  }
}
