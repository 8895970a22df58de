/*
 * Table-driven checks of two name-only helpers: one decides whether a document is supported from
 * its name, the other reads the number at the end of an archive member's name. No file is opened,
 * and each failure prints the name it came from.
 */
#include <gtest/gtest.h>

#include "documents/documents.h"
#include "documents/office_zip.h"

namespace velmo::documents {
namespace {

TEST(DocumentKinds, AcceptsDocumentNamesByExtensionOrWholeName) {
  struct Case {
    const char* name;
    bool supported;
  };
  // Only the last path element counts, and letter case does not: dir.txt/notes is refused although
  // its folder ends in .txt.
  const Case cases[] = {
      {"README.MD", true},          {"notes.txt", true},
      {"Makefile", true},           {"src/DOCKERFILE", true},
      {"build/app.Dockerfile", true}, {".env", true},
      {"project/.gitignore", true}, {"报告.PDF", true},
      {"slides.pptx", true},        {"table.Xlsx", true},
      {"letter.docx", true},        {"main.rs", true},
      {"README", false},            {"photo.png", false},
      {"old.doc", false},           {"archive.tar.gz", false},
      {"v1.2/Makefile.bak", false}, {"dir.txt/notes", false},
      {"", false},                  {"makefile.", false},
      // Lower case beyond ASCII: KELVIN SIGN and dotted capital I fold to k, i.
      {"Main.\u212AT", true},        {"MAKEF\u0130LE", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSupportedDocument(c.name), c.supported) << c.name;
  }
}

TEST(DocumentKinds, NumberedPathReadsTheNumberOfTheLastElement) {
  struct Case {
    const char* path;
    int64_t number;
  };
  // The number must be the digits that close the stem, as 12 in slide12.xml. Digits in a folder
  // name, an earlier digit in the stem (slide1a2) or a value too large for int64_t give 0.
  const Case cases[] = {
      {"ppt/slides/slide12.xml", 12}, {"xl/worksheets/sheet1.xml", 1},
      {"ppt/slides/slide.xml", 0},     {"ppt/slides2/slide.xml", 0},
      {"a/slide1a2.xml", 0},           {"a/007.xml", 7},
      {"a/slide99999999999999999999.xml", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numberedPath(c.path), c.number) << c.path;
  }
}

}  // namespace
}  // namespace velmo::documents
