// Text of Word, PowerPoint and Excel files (Office Open XML). Each reader
// opens the ZIP archive, reads the members that hold text through the XML
// readers, and closes the archive on every path. The text is not yet trimmed
// or cut; extractDocument does that.
#pragma once

#include <string>

#include "base/error.h"
#include "documents/office_zip.h"

namespace velmo::documents {

base::Result<std::string> extractDocx(const std::string& path);
base::Result<std::string> extractPptx(const std::string& path);
base::Result<std::string> extractXlsx(const std::string& path);

// The same on an archive already open (in-memory archives in fuzzing).
base::Result<std::string> extractDocx(ZipArchive& archive);
std::string extractPptx(ZipArchive& archive);
base::Result<std::string> extractXlsx(ZipArchive& archive);

}  // namespace velmo::documents
