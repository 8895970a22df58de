/*
 * Checks minisign verification against signatures the real tool makes at run time, so a minisign
 * command must be on the path. The fixture writes one file and makes two key pairs beside it; the
 * tests then pass good and damaged signatures or keys to the verifier and parser. Refusals are
 * matched by exact message, which tells a wrong file, a wrong key, a changed comment and a
 * malformed signature apart.
 */
#include "lib/updater/minisign.h"

#include <gtest/gtest.h>

#include "signing_keys.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

using testing::base64Of;
using testing::SigningKey;

class MinisignTest : public ::testing::Test {
 protected:
  MinisignTest() : key_(dir_.path(), "release"), otherKey_(dir_.path(), "other") {
    EXPECT_TRUE(base::writeFileAtomic(file(), kContent).ok());
  }

  std::string file() const { return dir_.file("Velmo.tar.gz"); }
  MinisignPublicKey publicKey() const { return parseMinisignPublicKey(key_.publicKey()).value(); }

  // The signature with one of its four lines replaced.
  // (minisign wrote the last signature made to <file>.minisig.)
  std::string withLine(int index, const std::string& line) {
    // Needs an earlier sign() call, which leaves the .minisig read here. `index` counts from 0:
    // for 2 the loop steps past two newlines to the trusted comment, and that line's own newline
    // is kept.
    std::string text = base::readFile(file() + ".minisig").value();
    size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    text.replace(start, text.find('\n', start) - start, line);
    return base64Of(text);
  }

  static constexpr char kContent[] = "the update archive";
  ::velmo::testing::TempDir dir_;
  // Declared after dir_, since members are built in that order and both keys are written into its
  // folder.
  SigningKey key_, otherKey_;
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheKey) {
  for (bool legacy : {false, true}) {
    auto verified = verifyMinisign(publicKey(), key_.sign(file(), legacy), kContent);
    ASSERT_TRUE(verified.ok()) << legacy << ": " << verified.error().message();
    EXPECT_EQ(verified->trustedComment, "Velmo 0.1.2");
  }
}

TEST_F(MinisignTest, RefusesChangedFilesOtherKeysAndChangedComments) {
  for (bool legacy : {false, true}) {
    std::string signature = key_.sign(file(), legacy);
    EXPECT_EQ(verifyMinisign(publicKey(), signature, "the update archivE").error().message(),
              "更新包签名校验失败：文件与签名不符");
    EXPECT_EQ(verifyMinisign(publicKey(), signature, "").error().message(), "更新包签名校验失败：文件与签名不符");
    // The file's own signature still holds here, so the refusal has to come from the second
    // signature, which covers the comment.
    EXPECT_EQ(verifyMinisign(publicKey(), withLine(2, "trusted comment: Velmo 9.9.9"), kContent)
                  .error()
                  .message(),
              "更新包签名校验失败：可信注释被改动");
  }
  EXPECT_EQ(verifyMinisign(publicKey(), otherKey_.sign(file()), kContent).error().message(),
            "更新包不是用本程序的更新密钥签名的");
}

TEST_F(MinisignTest, RefusesMalformedSignaturesAndKeys) {
  std::string signature = key_.sign(file());
  // Four base64 characters decode without error but are far too short for a signature, so these
  // cases test length, not alphabet.
  for (const std::string& bad : {std::string("not base64!"), base64Of("just one line"), std::string(""),
                                 withLine(1, "QUJD"), withLine(2, "no trusted prefix"),
                                 withLine(3, "QUJD")}) {
    EXPECT_EQ(verifyMinisign(publicKey(), bad, kContent).error().message(), "更新包签名格式无效") << bad;
  }
  for (const std::string& bad : {std::string(""), std::string("%%%"), base64Of("untrusted comment: x\nQUJD\n"),
                                 base64Of("RWQ...\n")}) {
    EXPECT_EQ(parseMinisignPublicKey(bad).error().message(), "更新公钥无效") << bad;
  }
}

// One key has one spelling: a last character whose unused bits are set is
// refused, though it decodes to the same bytes.
TEST_F(MinisignTest, RefusesBase64WithStrayBitsInItsLastCharacter) {
  std::string file = base::readFile(dir_.file("release.pub")).value();
  // Three bytes fill four characters exactly; one byte more takes two characters, whose 12 bits
  // leave 4 unused.
  if (file.size() % 3 == 0) file += "\n";  // so that the encoding has unused bits
  std::string encoded = base64Of(file);
  ASSERT_TRUE(parseMinisignPublicKey(encoded).ok());
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t last = encoded.find_last_not_of('=');
  // Unused bits are zero in a proper encoding, so adding 1 stays inside the alphabet. After the
  // newline added above, 'g' (32) becomes 'h' (33).
  encoded[last] = kAlphabet[kAlphabet.find(encoded[last]) + 1];  // the lowest bit, which is unused
  EXPECT_EQ(parseMinisignPublicKey(encoded).error().message(), "更新公钥无效");
}

}  // namespace
}  // namespace velmo::shell
