// Which user-given file names are documents and of which kind, by the
// attachment type table's name rule (base::attachmentTypeOfName); the table
// is only ever read: any thread may ask.
#pragma once

#include <string_view>

namespace velmo::documents {

enum class DocumentKind { Text, Pdf, Docx, Pptx, Xlsx, Unsupported };

DocumentKind documentKind(std::string_view name);

}  // namespace velmo::documents
