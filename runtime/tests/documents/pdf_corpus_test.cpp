// Broken and hostile PDFs through the real helper: each must end as text or
// as one of the reader's errors, within the limits, and never disturb the
// calling process.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.h"
#include "documents/fixtures.h"
#include "documents/pdf_text.h"
#include "support/temp_dir.h"

namespace velmo::documents {
namespace {

using testing::latinPage;
using testing::pdfDocument;

// An absolute path fixed at build time, so the tests run the helper binary of the same build tree.
const std::string kHelper = VELMO_BUILD_DIR "/runtime/velmo-pdf-text";

// Changes the first occurrence only and returns the text as it came when `from` is absent, so the
// patterns in brokenPdfs have to match what pdfDocument writes.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The standard fixes the sequence of mt19937, so one seed gives the same bytes on each run and a
// failing noise case can be repeated.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

struct BrokenPdf {
  const char* name;
  std::string bytes;
};

std::vector<BrokenPdf> brokenPdfs() {
  const std::string valid = pdfDocument({latinPage("Alpha"), latinPage("Beta")});
  // The page shows readable text before 200000 arrays open that are never closed.
  std::string nested = "BT /F1 12 Tf 72 700 Td (deep) Tj ET ";
  for (int i = 0; i < 200000; ++i) nested += '[';
  std::string manyKids;
  for (int i = 0; i < 20000; ++i) manyKids += "7 0 R ";
  // An inserted number can run into the digits that follow it: "/Length 44" would turn into
  // "/Length 9999999944" or "/Length -44". Insertions also move the bytes behind them, so an
  // offset the file holds for a later place no longer fits.
  return {
      {"cut at 10%", valid.substr(0, valid.size() / 10)},
      {"cut at 60%", valid.substr(0, valid.size() * 6 / 10)},
      {"cut before trailer", valid.substr(0, valid.find("trailer"))},
      {"wrong startxref", replaced(valid, "startxref\n", "startxref\n99999999")},
      {"xref garbage", replaced(valid, "0000000000 65535 f", "zzzzzzzzzz zzzzz z")},
      {"page tree loop", replaced(valid, "/Type /Pages /Kids [", "/Type /Pages /Kids [2 0 R ")},
      {"page count lies", replaced(valid, "/Count 2", "/Count 2147483647")},
      {"stream length past the end", replaced(valid, "/Length ", "/Length 99999999")},
      {"negative length", replaced(valid, "/Length ", "/Length -")},
      {"bogus flate data",
       replaced(valid, "/Length ", "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 99999999 >> /Length ")},
      {"deeply nested arrays", pdfDocument({{nested}})},
      {"huge numbers", pdfDocument({{"BT /F1 1e308 Tf 1e308 -1e308 Td (x) Tj ET"}})},
      {"missing font object", replaced(valid, "/F1 3 0 R", "/F1 999 0 R")},
      {"one page listed 20000 times", replaced(valid, "/Kids [", "/Kids [" + manyKids)},
      {"bogus encryption", replaced(valid, "/Root 1 0 R", "/Root 1 0 R /Encrypt << /Filter /Standard /V 9 /R 9 /O (x) /U (y) /P -1 >>")},
      {"header then noise", "%PDF-1.7\n" + randomBytes(20000, 7)},
      {"noise", randomBytes(5000, 11)},
      {"only a header", "%PDF-1.4\n%%EOF\n"},
  };
}

TEST(PdfCorpus, BrokenPdfsEndAsTextOrReaderError) {
  testing::TempDir dir;
  PdfLimits limits = defaultPdfLimits();
  // Generous on purpose: a timeout fails the test below, so a slow machine must not run into it.
  limits.wallClock = std::chrono::seconds(20);
  for (const BrokenPdf& pdf : brokenPdfs()) {
    std::string path = dir.file("broken.pdf");
    testing::writeBytes(path, pdf.bytes);
    base::Result<std::string> text = extractPdf(path, kHelper, limits);
    if (text.ok()) {
      EXPECT_TRUE(base::isValidUtf8(*text)) << pdf.name;
      // 131072 bytes is 128 KiB, the bound that also holds for a helper that writes far more.
      EXPECT_LE(text->size(), 131072u) << pdf.name;
      continue;
    }
    const std::string& message = text.error().message();
    bool readerError = message == "不是有效的 PDF 文件或文件已损坏" || message == "PDF 文件已加密，无法读取";
    // A timeout carries the same prefix as a crash and is told apart only by its wording. A case
    // may therefore crash the helper or exhaust its CPU time, but a helper that hangs until the
    // wall clock ends fails the test.
    bool crashed = message.starts_with("PDF 内容无效: ") && message.find("解析超时") == std::string::npos;
    EXPECT_TRUE(readerError || crashed) << pdf.name << ": " << message;
  }
}

}  // namespace
}  // namespace velmo::documents
