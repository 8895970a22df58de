// Update archives are unpacked only after their signature checked out, but
// the unpacker must still refuse, not crash on, any archive: each input is
// unpacked into a fresh directory that is removed again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/updater/bundle_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = (std::filesystem::temp_directory_path() / "velmo-archive-fuzz-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 0;
  (void)velmo::shell::unpackBundleArchive(std::string_view(reinterpret_cast<const char*>(data), size), dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
