// The three XML readers of Office members: paragraphs (DOCX body, PPTX
// slides), shared strings and worksheets (XLSX). Each streams one member
// through expat, never more than the archive allows (see office_zip.h), and
// matches element and attribute names by their local part only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/office_zip.h"

namespace velmo::documents {

// Text of the elements named in `textElements`, one line per paragraph ("p").
// Damage or a cut-off member ends the walk and keeps what was read.
std::string extractXmlParagraphs(ZipArchive& archive, const ZipMember& member,
                                 std::initializer_list<std::string_view> textElements);

// One string per "si" item, its text pieces joined. Damage ends the list.
std::vector<std::string> extractSharedStrings(ZipArchive& archive, const ZipMember& member);

// Cells separated by tabs, rows ended by line feeds, shared-string cells
// resolved. Damage or a cut-off member is an error.
base::Result<std::string> extractWorksheet(ZipArchive& archive, const ZipMember& member,
                                           const std::vector<std::string>& sharedStrings);

// Upper bound on a worksheet's text even before it settles what a document
// keeps (a sheet of blank cells repeating one huge white-space shared string
// never does): far beyond the 64 KiB kept, small enough for memory.
inline constexpr size_t kWorksheetTextLimit = 1u << 20;

}  // namespace velmo::documents
