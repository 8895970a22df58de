// Unpacking an update archive (a gzip tar of the bundle's contents) into a
// directory. Only plain files, directories and links are written, every one
// of them inside the destination: absolute paths and ".." are refused, and a
// symbolic link may only point further down from where it lies, so that no
// chain of links can lead out of the bundle. Modes are kept within 0755:
// nothing becomes set-user-ID, set-group-ID or writable by others.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::shell {

// Unpacks `archive` (gzip tar) into the existing, empty directory `destination`.
base::Result<void> unpackBundleArchive(std::string_view archive, const std::string& destination);

}  // namespace velmo::shell
