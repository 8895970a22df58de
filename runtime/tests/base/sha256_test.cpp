/*
 * Hashes known texts and compares the hex digests with the standard ones, feeding each text once
 * whole and once in pieces.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::base {
namespace {

TEST(Sha256, GivesTheStandardDigestsWhateverThePieces) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The 56-byte text matters for padding: with the marker byte and the 8-byte length it exceeds
  // one 64-byte block and needs a second.
  for (const Case& c : cases) {
    Sha256 whole;
    whole.update(c.text);
    EXPECT_EQ(whole.hex(), c.digest) << c.text.size() << " bytes";
    // Pieces of 1, 2, 3, ... bytes, and an empty piece among them.
    Sha256 pieces;
    pieces.update("");
    // Growing sizes move the cuts across block boundaries: "abc" goes in as "a" and "bc". substr
    // shortens the last piece to what is left.
    for (size_t at = 0, size = 1; at < c.text.size(); at += size, ++size) {
      pieces.update(std::string_view(c.text).substr(at, size));
    }
    EXPECT_EQ(pieces.hex(), c.digest) << c.text.size() << " bytes in pieces";
  }
}

}  // namespace
}  // namespace velmo::base
