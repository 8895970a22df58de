// Which user-given file names are documents and of which kind, by the
// attachment type table (base/attachment_types.h), which is only ever read:
// any thread may ask.
#pragma once

#include <string>
#include <string_view>

namespace velmo::documents {

enum class DocumentKind { Text, Pdf, Docx, Pptx, Xlsx, Unsupported };

// The lower-cased part of the last path element from its last "." on ("" when
// there is none); ".env" is its own extension.
std::string lowerExtension(std::string_view name);

DocumentKind documentKind(std::string_view name);

}  // namespace velmo::documents
