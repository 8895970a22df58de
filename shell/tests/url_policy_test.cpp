/*
 * Checks which links may be handed to the system, with one message for a scheme that is not
 * allowed and another for a malformed address.
 */
#include "lib/url_policy.h"

#include <gtest/gtest.h>

namespace velmo::shell {
namespace {

TEST(CheckOpenableUrl, OpensWebMailAndPhoneLinksOnly) {
  // The uppercase HTTP shows that the scheme is matched without regard to case.
  for (const char* url : {"https://example.org/a?b=c", "HTTP://example.org", "mailto:a@b.c", "tel:+86-10-1234"}) {
    EXPECT_TRUE(checkOpenableUrl(url).ok()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "velmo://localhost/", "ftp://x", "data:,x",
                          "smb://host/share", "example.org", ":x", ""}) {
    auto refused = checkOpenableUrl(url);
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error().message(), "只能用系统打开 http、https、mailto 或 tel 链接") << url;
  }
  // These schemes are allowed, so the refusal comes from the space, the newline or the missing
  // slashes.
  for (const char* url : {"https://a b", "https://a\nb", "http:example.org"}) {
    EXPECT_EQ(checkOpenableUrl(url).error().message(), "链接地址无效") << url;
  }
}

}  // namespace
}  // namespace velmo::shell
