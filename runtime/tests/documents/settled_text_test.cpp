#include "documents/settled_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "documents/documents.h"

namespace velmo::documents {
namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string kept(std::string_view text) { return truncateDocument(base::trimSpace(text)); }

// Grows a text piece by piece. Where the tracker first calls it settled,
// nothing appended afterwards may change what a document keeps.
struct Growth {
  const char* name;
  std::vector<std::string> pieces;
};

TEST(SettledText, NothingAppendedAfterSettlingChangesTheKeptText) {
  const std::string cjk = "汉";
  const std::string ideographicSpace = "\u3000";
  const Growth growths[] = {
      {"ascii in chunks", {repeat("a", 30000), repeat("b", 30000), repeat("c", 30000), repeat("d", 30000)}},
      {"leading white space", {repeat(" ", 100000), repeat("x", 40000), repeat("y", 40000), "z"}},
      {"white space after short text", {"head", repeat(" \n", 60000), repeat("\t", 20000), "tail", repeat("q", 70000)}},
      {"text then only white space", {repeat("p", 65000), repeat(" ", 70000), repeat("\n", 5000), "late", "r"}},
      {"three-byte characters", {repeat(cjk, 21000), repeat(cjk, 1000), repeat(cjk, 1000)}},
      {"wide spaces across the limit", {repeat("m", 65530), repeat(ideographicSpace, 40), "n", repeat("o", 100)}},
      {"one byte at a time", {}},
  };
  const std::string suffixes[] = {"", "more text", repeat(" ", 1000), repeat(ideographicSpace, 10) + "end"};

  for (const Growth& growth : growths) {
    std::vector<std::string> pieces = growth.pieces;
    if (pieces.empty()) pieces = std::vector<std::string>(65600, "s");
    SettledText tracker;
    std::string text, before;
    bool settled = false;
    for (const std::string& piece : pieces) {
      before = text;
      text += piece;
      if (tracker.settled(text)) {
        settled = true;
        break;
      }
    }
    // Every growth ends far past the limit, so each must settle, and not
    // later than the piece that carried its trimmed text past the limit.
    ASSERT_TRUE(settled) << growth.name;
    EXPECT_GT(base::trimSpace(text).size(), 65536u) << growth.name;
    EXPECT_LE(base::trimSpace(before).size(), kSettledTextBytes + 3) << growth.name;
    for (const std::string& suffix : suffixes) {
      EXPECT_EQ(kept(text), kept(text + suffix)) << growth.name << " + " << suffix.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace velmo::documents
