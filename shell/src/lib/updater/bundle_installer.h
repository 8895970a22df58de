// Puts a verified update in place of the installed bundle: the gzip tar is
// unpacked into a staging directory beside the bundle (refusing absolute
// paths, "..", links that lead outside it and anything but files,
// directories and links), synced to disk, and then swapped with the
// installed directory in one atomic rename. At every moment the old or the
// new bundle is complete on disk; a failure leaves the installed bundle as it
// was and no staging files behind.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::shell {

// Unpacks `archive` (gzip tar) into the existing, empty directory `destination`.
base::Result<void> unpackBundleArchive(std::string_view archive, const std::string& destination);

// Unpacks and swaps `archive` in place of `installedDir`.
base::Result<void> installBundleArchive(std::string_view archive, const std::string& installedDir);

}  // namespace velmo::shell
