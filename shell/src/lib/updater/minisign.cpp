/*
 * Peels an update key or signature from its outer base64, splits the text into lines, decodes the
 * binary lines and reads their fields at fixed offsets. The parsed key feeds verification, which
 * checks the data first and the trusted comment second. Only when both checks pass does a caller
 * get the comment back, so its text can be relied on as signed.
 */
#include "lib/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

constexpr char kTrustedPrefix[] = "trusted comment: ";

// libsodium's decoder rather than base/base64.h: both read the standard
// alphabet with padding and skip line breaks, but this one also refuses a
// last character whose unused bits are not zero, so one signature has one
// spelling only.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Base64 decodes to fewer bytes than it has characters, so the input's length is always enough
  // room; the real length is set afterwards.
  std::string out(text.size(), '\0');
  size_t length = 0;
  // With no end pointer given, libsodium fails on trailing characters it cannot decode instead of
  // stopping quietly before them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The views point into `text`, which must outlive them. A final line end adds no empty line:
// "a\r\nb\n" gives "a" and "b", while a blank line in between is kept.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// sodium_init() returns 1 when the library is already set up, so repeated calls succeed; only a
// negative value is a failure.
bool ensureSodium() { return sodium_init() >= 0; }

bool verifyEd25519(const unsigned char* signature, std::string_view message, const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace

Result<MinisignPublicKey> parseMinisignPublicKey(std::string_view encoded) {
  const Error invalid("更新公钥无效");
  auto text = decodeBase64(encoded);
  if (!text) return invalid;
  auto keyLines = lines(*text);
  if (keyLines.size() < 2 || !keyLines[0].starts_with("untrusted comment:")) return invalid;
  auto key = decodeBase64(keyLines[1]);
  // 2 bytes of algorithm, 8 of key ID and 32 of key make 42; the exact size keeps both copies
  // below in bounds.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return invalid;
  MinisignPublicKey parsed;
  std::memcpy(parsed.keyId.data(), key->data() + 2, 8);
  std::memcpy(parsed.key.data(), key->data() + 10, 32);
  return parsed;
}

Result<VerifiedSignature> verifyMinisign(const MinisignPublicKey& publicKey, std::string_view signature,
                                         std::string_view data) {
  if (!ensureSodium()) return Error("无法初始化签名校验");
  const Error malformed("更新包签名格式无效");
  auto text = decodeBase64(signature);
  if (!text) return malformed;
  auto sigLines = lines(*text);
  if (sigLines.size() < 4 || !sigLines[0].starts_with("untrusted comment:") ||
      !sigLines[2].starts_with(kTrustedPrefix)) {
    return malformed;
  }
  auto sig = decodeBase64(sigLines[1]);
  auto global = decodeBase64(sigLines[3]);
  // 2 + 8 + 64 = 74 bytes: algorithm, key ID, Ed25519 signature.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return malformed;
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return malformed;
  if (std::memcmp(sig->data() + 2, publicKey.keyId.data(), 8) != 0) {
    return Error("更新包不是用本程序的更新密钥签名的");
  }
  auto signatureBytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string message;
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  } else {
    message.assign(data);
  }
  if (!verifyEd25519(signatureBytes, message, publicKey)) return Error("更新包签名校验失败：文件与签名不符");

  std::string_view trustedComment = sigLines[2].substr(std::strlen(kTrustedPrefix));
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix or line end.
  std::string signedComment(reinterpret_cast<const char*>(signatureBytes), crypto_sign_BYTES);
  signedComment.append(trustedComment);
  if (!verifyEd25519(reinterpret_cast<const unsigned char*>(global->data()), signedComment, publicKey)) {
    return Error("更新包签名校验失败：可信注释被改动");
  }
  // Copied, because the view points into the local `text`.
  return VerifiedSignature{std::string(trustedComment)};
}

}  // namespace velmo::shell
