/*
 * Sorts a file name into a document kind by its name alone; the content is never looked at.
 * documentKind tries the lower-case extension first and the whole last path element second, and
 * isSupportedDocument rests on its answer, so the two cannot disagree.
 */
#include "server/documents/document_kinds.h"

#include <algorithm>
#include <unordered_set>

#include "server/documents/documents.h"

namespace velmo::server {
namespace {

const std::unordered_set<std::string_view>& textDocumentExtensions() {
  static const std::unordered_set<std::string_view> table = {
      ".txt",  ".md",     ".markdown", ".csv",  ".tsv",  ".json", ".jsonl",      ".xml",
      ".yaml", ".yml",    ".toml",     ".ini",  ".conf", ".log",  ".sql",        ".html",
      ".htm",  ".css",    ".scss",     ".less", ".js",   ".jsx",  ".ts",         ".tsx",
      ".vue",  ".svelte", ".py",       ".go",   ".rs",   ".java", ".kt",         ".kts",
      ".c",    ".h",      ".cpp",      ".hpp",  ".cs",   ".php",  ".rb",         ".swift",
      ".sh",   ".bash",   ".zsh",      ".fish", ".ps1",  ".env",  ".gitignore",  ".dockerfile",
  };
  return table;
}

const std::unordered_set<std::string_view>& textDocumentNames() {
  static const std::unordered_set<std::string_view> table = {"dockerfile", "makefile"};
  return table;
}

// Only ASCII letters are folded; the tables hold nothing else.
std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Cutting off directories first keeps their dots from counting: "v1.2/Makefile" has no extension.
// Only '/' separates.
std::string_view lastPathElement(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string lowerExtension(std::string_view name) {
  std::string_view base = lastPathElement(name);
  // The last dot counts, and the result includes it: "a.tar.GZ" gives ".gz". A name such as
  // ".gitignore" is all extension, which is why the text table lists it whole.
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return toLowerAscii(base.substr(dot));
}

DocumentKind documentKind(std::string_view name) {
  std::string extension = lowerExtension(name);
  if (textDocumentExtensions().count(extension)) return DocumentKind::Text;
  if (extension == ".pdf") return DocumentKind::Pdf;
  if (extension == ".docx") return DocumentKind::Docx;
  if (extension == ".pptx") return DocumentKind::Pptx;
  if (extension == ".xlsx") return DocumentKind::Xlsx;
  // Reached when the extension matched nothing. "Makefile" is text here, but "Dockerfile.dev" is
  // unsupported because the whole name must match.
  if (textDocumentNames().count(toLowerAscii(lastPathElement(name)))) return DocumentKind::Text;
  return DocumentKind::Unsupported;
}

bool isSupportedDocument(std::string_view name) {
  return documentKind(name) != DocumentKind::Unsupported;
}

}  // namespace velmo::server
