#include "documents/document_kinds.h"

#include <unordered_set>

#include "base/ascii.h"
#include "base/utf8.h"
#include "documents/documents.h"

namespace velmo::documents {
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

// The tables hold ASCII only, so besides ASCII letters only the two
// characters whose lower case is ASCII matter: KELVIN SIGN (k) and LATIN
// CAPITAL LETTER I WITH DOT ABOVE (i). Everything else is kept as it is and
// can match nothing.
std::string toLowerName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t length = base::decodeRune(text, i, c);
    if (c == 0x212A) {
      out += 'k';
    } else if (c == 0x130) {
      out += 'i';
    } else if (c < 0x80) {
      out += base::lowerAscii(static_cast<char>(c));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string_view lastPathElement(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string lowerExtension(std::string_view name) {
  std::string_view base = lastPathElement(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return toLowerName(base.substr(dot));
}

DocumentKind documentKind(std::string_view name) {
  std::string extension = lowerExtension(name);
  if (textDocumentExtensions().count(extension)) return DocumentKind::Text;
  if (extension == ".pdf") return DocumentKind::Pdf;
  if (extension == ".docx") return DocumentKind::Docx;
  if (extension == ".pptx") return DocumentKind::Pptx;
  if (extension == ".xlsx") return DocumentKind::Xlsx;
  if (textDocumentNames().count(toLowerName(lastPathElement(name)))) return DocumentKind::Text;
  return DocumentKind::Unsupported;
}

bool isSupportedDocument(std::string_view name) {
  return documentKind(name) != DocumentKind::Unsupported;
}

}  // namespace velmo::documents
