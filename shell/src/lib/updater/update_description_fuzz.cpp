// Update descriptions and signatures come from the network: reading them must
// never crash, whatever the bytes. The input is split at its first NUL into
// a description and a signature, the signature checked over the description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/updater/minisign.h"
#include "lib/updater/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view description = input.substr(0, split);
  std::string_view signature = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  static const velmo::shell::UpdateTarget target{"linux", "x86_64", "0.1.1"};
  (void)velmo::shell::readUpdateDescription(description, target);

  // A key of zeros: any signature parses the same way up to the key check.
  static const velmo::shell::MinisignPublicKey key{};
  (void)velmo::shell::verifyMinisign(key, signature, description);
  (void)velmo::shell::parseMinisignPublicKey(signature);
  return 0;
}
