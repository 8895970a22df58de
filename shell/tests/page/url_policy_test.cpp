#include "lib/page/url_policy.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

TEST(CheckOpenableUrl, OpensWebMailAndPhoneLinksOnly) {
  for (const char* url : {"https://example.org/a?b=c", "HTTP://example.org", "mailto:a@b.c", "tel:+86-10-1234"}) {
    EXPECT_TRUE(checkOpenableUrl(url).ok()) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "velmo://localhost/", "ftp://x", "data:,x",
                          "smb://host/share", "example.org", ":x", ""}) {
    auto refused = checkOpenableUrl(url);
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error().message(), "只能用系统打开 http、https、mailto 或 tel 链接") << url;
  }
  for (const char* url : {"https://a b", "https://a\nb", "http:example.org"}) {
    EXPECT_EQ(checkOpenableUrl(url).error().message(), "链接地址无效") << url;
  }
}

// The window runs in the user's locale (the toolkit sets it), where the C
// library's case mapping may differ from ASCII's: in a Turkish 8-bit locale
// 'I' lowers to dotless i (0xFD), which made "MAILTO:" no mail link. The
// locale is compiled into a temporary folder, as few machines carry it.
TEST(CheckOpenableUrl, ReadsSchemesTheSameInATurkishLocale) {
  velmo::testing::TempDir locales;
  std::string build = "localedef -i tr_TR -f ISO-8859-9 '" + locales.file("tr_TR.ISO-8859-9") + "' >/dev/null 2>&1";
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "localedef cannot build tr_TR.ISO-8859-9 here";
  velmo::testing::ScopedEnv path("LOCPATH", locales.path().c_str());
  std::string previous = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9"), nullptr);
  auto mail = checkOpenableUrl("MAILTO:a@b.c?ATTACH=/a&subject=x");
  auto web = checkOpenableUrl("HTTPS://example.org/");
  std::setlocale(LC_CTYPE, previous.c_str());
  ASSERT_TRUE(mail.ok()) << mail.error().message();
  EXPECT_EQ(*mail, "MAILTO:a@b.c?subject=x");
  EXPECT_TRUE(web.ok());
}

// A mail client attaches the files that attach= and attachment= name.
TEST(CheckOpenableUrl, DropsAttachmentsFromMailLinks) {
  struct Case {
    const char* url;
    const char* opened;
  } cases[] = {
      {"mailto:a@b.c?subject=hi&body=text", "mailto:a@b.c?subject=hi&body=text"},
      {"mailto:a@b.c?attach=/home/u/.ssh/id_rsa", "mailto:a@b.c"},
      {"mailto:a@b.c?subject=hi&attachment=file:///etc/passwd&body=x", "mailto:a@b.c?subject=hi&body=x"},
      {"mailto:a@b.c?ATTACH=/a&Attachment=/b&aTtAcH=/c", "mailto:a@b.c"},
      {"mailto:a@b.c?%61ttach=/a&attach%6Dent=/b&cc=d@e.f", "mailto:a@b.c?cc=d@e.f"},
      {"MAILTO:a@b.c?attach=/a&subject=x;attach=/b", "MAILTO:a@b.c?subject=x"},
      {"mailto:?attach", "mailto:"},
      {"mailto:a@b.c?subject=attach%3D/x", "mailto:a@b.c?subject=attach%3D/x"},
      {"mailto:a@b.c?attached=yes", "mailto:a@b.c?attached=yes"},
  };
  for (const auto& c : cases) {
    auto opened = checkOpenableUrl(c.url);
    ASSERT_TRUE(opened.ok()) << c.url;
    EXPECT_EQ(*opened, c.opened) << c.url;
  }
  // Other schemes keep their queries whole.
  EXPECT_EQ(*checkOpenableUrl("https://example.org/?attach=x"), "https://example.org/?attach=x");
}

TEST(DecideNavigation, KeepsTheWindowOnTheApp) {
  using enum NavigationKind;
  using enum NavigationVerdict;
  const std::string app[] = {"velmo://localhost"};
  const std::string dev[] = {"velmo://localhost", "http://127.0.0.1:1438"};
  struct Case {
    const char* uri;
    NavigationKind kind;
    bool newWindow;
    std::span<const std::string> origins;
    NavigationVerdict verdict;
  } cases[] = {
      {"velmo://localhost/index.html", Other, false, app, Allow},
      {"velmo://localhost/index.html#/chat/1", LinkClick, false, app, Allow},
      {"velmo://localhost", Reload, false, app, Allow},
      {"velmo://localhost/", FormSubmission, false, app, Allow},
      // Scripts, dropped links and files, forms, reloads: refused, never opened.
      {"https://evil.example/login", Other, false, app, Refuse},
      {"file:///home/u/notes.txt", Other, false, app, Refuse},
      {"https://evil.example/", FormSubmission, false, app, Refuse},
      {"https://evil.example/", Reload, false, app, Refuse},
      {"https://evil.example/", BackForward, false, app, Refuse},
      {"about:blank", Other, false, app, Refuse},
      {"velmo://localhost.evil.example/", Other, false, app, Refuse},
      {"velmo://localhost@evil.example/", Other, false, app, Refuse},
      {"http://127.0.0.1:1438/", Other, false, app, Refuse},
      {"http://127.0.0.1:14380/", Other, false, dev, Refuse},
      {"http://127.0.0.1:1438/", Other, false, dev, Allow},
      // A followed link leaves for the system.
      {"https://example.org/", LinkClick, false, app, OpenWithSystem},
      // New windows: links and window.open() go to the system, forms nowhere.
      {"https://example.org/", LinkClick, true, app, OpenWithSystem},
      {"https://example.org/", Other, true, app, OpenWithSystem},
      {"https://example.org/", FormSubmission, true, app, Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideNavigation(c.uri, c.kind, c.newWindow, c.origins), c.verdict)
        << c.uri << " kind " << static_cast<int>(c.kind) << " new window " << c.newWindow;
  }
}

}  // namespace
}  // namespace velmo::shell
