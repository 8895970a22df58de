/*
 * Tests the decisions around an update download without any network: building the request address,
 * reading the service's JSON answer, and matching the signed comment to the offer. A description
 * that is valid but not newer gives a successful, empty result, while a broken one gives an error.
 * The signed comment is then held to the exact version and platform offered, and the version must
 * also be newer than the running one.
 */
#include "lib/updater/update_check.h"

#include <gtest/gtest.h>

namespace velmo::shell {
namespace {

const UpdateTarget kTarget{"linux", "x86_64", "0.1.1"};

TEST(FillUpdateEndpoint, FillsEveryPlaceholder) {
  EXPECT_EQ(fillUpdateEndpoint(
                "https://u.example/api/v1/velmo/updater?target={{target}}-{{arch}}&current_version={{current_version}}",
                kTarget),
            "https://u.example/api/v1/velmo/updater?target=linux-x86_64&current_version=0.1.1");
  // Values are percent-encoded: a bare & would end the parameter and a bare + can be read as a
  // space.
  EXPECT_EQ(fillUpdateEndpoint("x?v={{current_version}}", {"linux", "x86_64", "1.0.0+a&b"}), "x?v=1.0.0%2Ba%26b");
}

TEST(ReadUpdateDescription, OffersOnlyANewerVersionForThisPlatform) {
  // The platform key is target and arch joined by a hyphen, so linux-x86_64 must yield u1 and s1
  // although the darwin entry comes first.
  auto offered = readUpdateDescription(
      R"({"version":"0.1.2","notes":"修复","pub_date":"2026-07-18T10:40:45Z",
          "platforms":{"darwin-x86_64":{"url":"u0","signature":"s0"},"linux-x86_64":{"url":"u1","signature":"s1"}}})",
      kTarget);
  ASSERT_TRUE(offered.ok()) << offered.error().message();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.1.2");
  EXPECT_EQ((*offered)->currentVersion, "0.1.1");
  EXPECT_EQ((*offered)->body, "修复");
  EXPECT_EQ((*offered)->date, "2026-07-18T10:40:45Z");
  EXPECT_EQ((*offered)->url, "u1");
  EXPECT_EQ((*offered)->signature, "s1");
  // The raw description is kept whole, including the entry for the other platform.
  EXPECT_EQ((*offered)->rawJson["platforms"].size(), 2u);

  // Without `platforms`, the url and signature come from the top level, and a missing pub_date
  // reads as an empty date.
  auto single = readUpdateDescription(R"({"version":"1.0.0","url":"u","signature":"s"})", kTarget);
  ASSERT_TRUE(single.ok() && single->has_value());
  EXPECT_EQ((*single)->url, "u");
  EXPECT_EQ((*single)->date, "");

  // None of these is newer than 0.1.1: build metadata does not count in the order, and a release
  // candidate comes before its release.
  for (const char* version : {"0.1.1", "0.1.0", "0.1.1+rebuild", "0.1.1-rc.9"}) {
    auto none = readUpdateDescription(std::string(R"({"version":")") + version + R"(","url":"u","signature":"s"})",
                                      kTarget);
    ASSERT_TRUE(none.ok()) << version;
    EXPECT_FALSE(none->has_value()) << version;
  }
}

TEST(ReadUpdateDescription, ExplainsWhatIsWrong) {
  // Where the version is valid it is 0.2.0, newer than the running 0.1.1, so these bodies cannot
  // pass as "no update" and hide the faulty field. A pub_date of the wrong type is refused too,
  // with its value in the message.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"<html>", "更新描述不是有效的 JSON 对象"},
      {"[]", "更新描述不是有效的 JSON 对象"},
      {R"({"url":"u","signature":"s"})", "更新描述的版本号无效："},
      {R"({"version":"next","url":"u","signature":"s"})", "更新描述的版本号无效：next"},
      {R"({"version":"0.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"yesterday"})",
       "invalid value for `pub_date`: yesterday"},
      {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":7})", "invalid value for `pub_date`: 7"},
      {R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
       "更新描述里没有本平台（linux-x86_64）的安装包"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    auto result = readUpdateDescription(c.body, kTarget);
    ASSERT_FALSE(result.ok()) << c.body;
    EXPECT_EQ(result.error().message(), c.error) << c.body;
  }
}

// The signed comment binds the archive to one version and platform; the
// unsigned description's version proves nothing by itself.
TEST(CheckSignedRelease, RequiresTheOfferedVersionAndPlatformSigned) {
  AvailableUpdate update;
  update.version = "0.1.3";
  const UpdateTarget running{"linux", "x86_64", "0.1.2"};
  EXPECT_TRUE(checkSignedRelease("Velmo 0.1.3 linux-x86_64", update, running).ok());

  const std::string mismatch = "更新包签名中的版本与更新描述不符，已拒绝安装（签名：";
  // The comment has to match as text, not as an equivalent version: "v0.1.3" and "0.1.3+rebuild"
  // rank equal to 0.1.3 in version order but are refused, as are a trailing space and a lowercase
  // name. The timestamp form is what minisign writes when it is given no comment.
  for (const char* comment : {"Velmo 0.1.1 linux-x86_64",  // an older release, replayed
                              "Velmo 0.1.3 darwin-x86_64", "Velmo 0.1.3 linux-aarch64", "Velmo 0.1.3",
                              "Velmo 0.1.3 linux-x86_64 ", "velmo 0.1.3 linux-x86_64", "Other 0.1.3 linux-x86_64",
                              "Velmo 0.1.3+rebuild linux-x86_64", "Velmo v0.1.3 linux-x86_64",
                              "timestamp:1752835245\tfile:Velmo_0.1.3_linux-x86_64.tar.gz\thashed", ""}) {
    auto refused = checkSignedRelease(comment, update, running);
    ASSERT_FALSE(refused.ok()) << comment;
    // The message quotes both sides, the comment as signed and the text expected from the offered
    // version and running platform.
    EXPECT_EQ(refused.error().message(), mismatch + comment + "；描述：Velmo 0.1.3 linux-x86_64）") << comment;
  }

  // Signed as offered, yet not newer than what runs.
  for (const char* version : {"0.1.2", "0.1.1", "0.1.2-rc.1"}) {
    // The offer changes along with the comment, so the two agree and only the comparison with the
    // running 0.1.2 can refuse. 0.1.2-rc.1 fails because it precedes 0.1.2.
    update.version = version;
    auto refused = checkSignedRelease("Velmo " + std::string(version) + " linux-x86_64", update, running);
    ASSERT_FALSE(refused.ok()) << version;
    EXPECT_EQ(refused.error().message(),
              "更新包的版本 " + std::string(version) + " 不比当前版本 0.1.2 新，已拒绝安装");
  }
}

}  // namespace
}  // namespace velmo::shell
