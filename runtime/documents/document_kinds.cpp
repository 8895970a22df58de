#include "documents/document_kinds.h"

#include "base/ascii.h"
#include "base/attachment_types.h"
#include "base/utf8.h"
#include "documents/documents.h"

namespace velmo::documents {
namespace {

// The table's keys are ASCII, so besides ASCII letters only the two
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
  if (!extension.empty()) {
    const base::AttachmentType* type = base::findAttachmentType(std::string_view(extension).substr(1));
    if (type && type->byExtension) {
      switch (type->kind) {
        case base::AttachmentKind::Text: return DocumentKind::Text;
        case base::AttachmentKind::Pdf: return DocumentKind::Pdf;
        case base::AttachmentKind::Docx: return DocumentKind::Docx;
        case base::AttachmentKind::Pptx: return DocumentKind::Pptx;
        case base::AttachmentKind::Xlsx: return DocumentKind::Xlsx;
        case base::AttachmentKind::Image: break;
      }
    }
  }
  const base::AttachmentType* named = base::findAttachmentType(toLowerName(lastPathElement(name)));
  if (named && named->byName && named->kind == base::AttachmentKind::Text) return DocumentKind::Text;
  return DocumentKind::Unsupported;
}

bool isSupportedDocument(std::string_view name) {
  return documentKind(name) != DocumentKind::Unsupported;
}

}  // namespace velmo::documents
