// minisign signatures, checked with libsodium: an Ed25519 signature over the
// BLAKE2b-512 hash of the file ("ED", what minisign makes by default) or over
// the file itself (legacy "Ed"), made by the key whose ID the signature
// names, plus the signature over that signature and its trusted comment, so
// that the comment cannot be changed either.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::shell {

struct MinisignPublicKey {
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 32> key{};
};

// The key as the app carries it: base64 of the two-line public key file
// ("untrusted comment: ..." and the key line).
base::Result<MinisignPublicKey> parseMinisignPublicKey(std::string_view encoded);

struct VerifiedSignature {
  std::string trustedComment;
};

// `signature`: base64 of the whole .minisig file, as update descriptions carry it.
base::Result<VerifiedSignature> verifyMinisign(const MinisignPublicKey& publicKey, std::string_view signature,
                                               std::string_view data);

}  // namespace velmo::shell
