/*
 * Turns a stored attachment into bounded text. extractDocument chooses a reader from the
 * user-given name, trims the result and passes it through truncateDocument, which limits bytes.
 * documentPrompt takes a text separately and applies its own limit in code points before framing
 * it.
 */
#include "base/files.h"
#include "base/utf8.h"
#include "documents/document_kinds.h"
#include "documents/documents.h"
#include "documents/office_documents.h"
#include "documents/pdf_text.h"

namespace velmo::documents {
namespace {

constexpr size_t kDocumentKeepBytes = 65536;
constexpr std::string_view kDocumentCutMarker = "\n\n[附件内容过长，已在本机截断]";
constexpr size_t kPromptRuneLimit = 12288;
constexpr std::string_view kPromptCutNote = "\n\n[附件内容较长，已截取前 12,000 个字符用于本次分析]";

base::Result<std::string> extractPlainText(const std::string& path) {
  base::Result<std::string> bytes = base::readFile(path);
  if (!bytes) return bytes.error();
  return base::toValidUtf8(*bytes);
}

base::Result<std::string> extractByKind(DocumentKind kind, const std::string& path) {
  switch (kind) {
    case DocumentKind::Text:
      return extractPlainText(path);
    case DocumentKind::Pdf:
      return extractPdf(path);
    case DocumentKind::Docx:
      return extractDocx(path);
    case DocumentKind::Pptx:
      return extractPptx(path);
    case DocumentKind::Xlsx:
      return extractXlsx(path);
    case DocumentKind::Unsupported:
      break;
  }
  return base::Error("暂不支持该文件格式");
}

}  // namespace

base::Result<std::string> extractDocument(const std::string& path, std::string_view name) {
  DocumentKind kind = documentKind(name);
  // Answered before the file is read, and returned bare; the same message from extractByKind would
  // get the parse-failure prefix below.
  if (kind == DocumentKind::Unsupported) return base::Error("暂不支持该文件格式");
  base::Result<std::string> text = extractByKind(kind, path);
  if (!text) return base::Error::wrap("解析文件失败", text.error());
  // Trimming comes before the cut, so leading white space does not use up the kept bytes.
  std::string_view trimmed = base::trimSpace(*text);
  if (trimmed.empty()) return base::Error("没有提取到可读文字；扫描版 PDF 请转换为图片后上传");
  return truncateDocument(trimmed);
}

std::string truncateDocument(std::string_view text) {
  if (text.size() <= kDocumentKeepBytes) return std::string(text);
  // Step back over at most three continuation bytes to a character start.
  size_t cut = kDocumentKeepBytes;
  // text[cut] exists because the text is longer than the limit. With three-byte characters
  // throughout, byte 65536 is the second byte of one starting at 65535, so one step back keeps
  // 21845 whole characters.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 &&
         kDocumentKeepBytes - cut < 3) {
    --cut;
  }
  std::string out(text.substr(0, cut));
  out += kDocumentCutMarker;
  return out;
}

std::string documentPrompt(std::string_view name, std::string_view text) {
  std::string body(text);
  // The limit counts code points, not bytes, and the note is added on top of it.
  if (base::countRunes(text) > kPromptRuneLimit) {
    body = base::truncateRunes(text, kPromptRuneLimit);
    body += kPromptCutNote;
  }
  std::string out = "\n\n--- 本地附件：";
  out += name;
  out += " ---\n";
  out += body;
  out += "\n--- 附件结束 ---";
  return out;
}

}  // namespace velmo::documents
