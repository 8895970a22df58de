/*
 * Pins how versions are parsed and ordered, through a table of pairs with their expected order and
 * a list of texts that must not parse.
 */
#include "lib/updater/semantic_version.h"

#include <gtest/gtest.h>

namespace velmo::shell {
namespace {

TEST(SemanticVersion, OrdersByTheRules) {
  // Numeric parts compare as numbers: 0.10.0 is above 0.9.9 and beta.2 below beta.11, the reverse
  // of a text comparison.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.1.2", "0.1.1", 1},         {"0.1.1", "0.1.1", 0},           {"0.1.0", "0.1.1", -1},
      {"0.10.0", "0.9.9", 1},        {"1.0.0", "0.99.99", 1},         {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta", 1},
      {"1.0.0+build.7", "1.0.0", 0}, {"v0.1.2", "0.1.2", 0},
  };
  for (const auto& c : cases) {
    auto a = SemanticVersion::parse(c.a), b = SemanticVersion::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int order = compare(*a, *b);
    // Reduced to -1, 0 or 1, because only the sign of compare() matters.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
  }
}

TEST(SemanticVersion, RejectsWhatIsNotAVersion) {
  // The last text has twenty digits, more than 64 bits can hold.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                           "1.2.3+", "a.b.c", " 1.2.3", "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemanticVersion::parse(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace velmo::shell
