/*
 * Assembles plain text from the XML members of an Office archive: the path overloads open the file
 * and hand the archive to the overload that reads it. Slides and sheets get numbered headings,
 * while a SettledText watches the growing text to tell when more would change nothing. Damage is
 * treated differently by format: a broken slide keeps the text read before it, a broken sheet
 * fails the workbook.
 */
#include "documents/office_documents.h"

#include "base/utf8.h"
#include "documents/office_xml.h"
#include "documents/settled_text.h"

namespace velmo::documents {

base::Result<std::string> extractDocx(ZipArchive& archive) {
  std::optional<ZipMember> body = zipFile(archive, "word/document.xml");
  if (!body) return base::Error("DOCX 缺少正文");
  return extractXmlParagraphs(archive, *body, {"t"});
}

std::string extractPptx(ZipArchive& archive) {
  std::string text;
  SettledText settled;
  int number = 0;
  for (const ZipMember& slide : numberedMembers(archive, "ppt/slides/slide", ".xml")) {
    ++number;  // a slide without text still takes its place in the count
    std::string slideText = extractXmlParagraphs(archive, slide, {"t"});
    std::string_view trimmed = base::trimSpace(slideText);
    if (trimmed.empty()) continue;
    text += "\n[第 " + std::to_string(number) + " 页]\n";
    text += trimmed;
    text += '\n';
    if (settled.settled(text)) break;  // later slides cannot change what is kept
  }
  return text;
}

base::Result<std::string> extractXlsx(ZipArchive& archive) {
  std::vector<std::string> sharedStrings;
  // Without this member the list stays empty, and a cell whose index finds no string shows its raw
  // value.
  if (std::optional<ZipMember> member = zipFile(archive, "xl/sharedStrings.xml")) {
    sharedStrings = extractSharedStrings(archive, *member);
  }
  std::string text;
  SettledText settled;
  int number = 0;
  bool textSettled = false;
  for (const ZipMember& sheet : numberedMembers(archive, "xl/worksheets/sheet", ".xml")) {
    // Numbers follow the position in the list, blank sheets included: with the second of three
    // blank, the headings read 1 and 3.
    ++number;
    // Sheets after the kept text are still read: damage in any sheet fails
    // the whole workbook, wherever it lies.
    base::Result<std::string> sheetText = extractWorksheet(archive, sheet, sharedStrings);
    if (!sheetText) return sheetText.error();
    // Comes after the error check, so a skipped sheet can still fail the workbook.
    if (textSettled || base::trimSpace(*sheetText).empty()) continue;
    text += "\n[工作表 " + std::to_string(number) + "]\n";
    text += *sheetText;
    text += '\n';
    textSettled = settled.settled(text);  // later sheets cannot change what is kept
  }
  return text;
}

base::Result<std::string> extractDocx(const std::string& path) {
  base::Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::open(path);
  if (!archive) return archive.error();
  // The two dereferences go through the Result and the unique_ptr to a ZipArchive, which selects
  // the other overload instead of recursing.
  return extractDocx(**archive);
}

base::Result<std::string> extractPptx(const std::string& path) {
  base::Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::open(path);
  if (!archive) return archive.error();
  return extractPptx(**archive);
}

base::Result<std::string> extractXlsx(const std::string& path) {
  base::Result<std::unique_ptr<ZipArchive>> archive = ZipArchive::open(path);
  if (!archive) return archive.error();
  return extractXlsx(**archive);
}

}  // namespace velmo::documents
