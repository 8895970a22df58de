/*
 * Translates the attachment table's entry for a name into a DocumentKind; the yes-or-no check uses
 * the same translation, so acceptance and kind cannot disagree.
 */
#include "documents/document_kinds.h"

#include "base/attachment_types.h"
#include "documents/documents.h"

namespace velmo::documents {

DocumentKind documentKind(std::string_view name) {
  const base::AttachmentType* type = base::attachmentTypeOfName(name);
  if (!type) return DocumentKind::Unsupported;
  // There is no default label, so a compiler with switch warnings can point out an unhandled kind;
  // one that slips through ends as Unsupported.
  switch (type->kind) {
    case base::AttachmentKind::Text: return DocumentKind::Text;
    case base::AttachmentKind::Pdf: return DocumentKind::Pdf;
    case base::AttachmentKind::Docx: return DocumentKind::Docx;
    case base::AttachmentKind::Pptx: return DocumentKind::Pptx;
    case base::AttachmentKind::Xlsx: return DocumentKind::Xlsx;
    case base::AttachmentKind::Image: break;  // images go by media type, not name
  }
  return DocumentKind::Unsupported;
}

bool isSupportedDocument(std::string_view name) {
  return documentKind(name) != DocumentKind::Unsupported;
}

}  // namespace velmo::documents
