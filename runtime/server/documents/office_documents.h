// Text of Word, PowerPoint and Excel files (Office Open XML). Each reader
// opens the ZIP archive, reads the members that hold text through the XML
// readers, and closes the archive on every path. The text is not yet trimmed
// or cut; extractDocument does that.
#pragma once

#include <string>

#include "base/error.h"
#include "server/documents/office_zip.h"

namespace velmo::server {

base::Result<std::string> extractDOCX(const std::string& path);
base::Result<std::string> extractPPTX(const std::string& path);
base::Result<std::string> extractXLSX(const std::string& path);

// The same on an archive already open (in-memory archives in fuzzing).
base::Result<std::string> extractDOCX(ZipArchive& archive);
std::string extractPPTX(ZipArchive& archive);
base::Result<std::string> extractXLSX(ZipArchive& archive);

}  // namespace velmo::server
