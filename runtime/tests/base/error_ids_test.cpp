#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "base/ids.h"

namespace velmo::base {
namespace {

TEST(Error, WrapKeepsCauseTextAndKind) {
  Error cause("模型仓库返回 503 Service Unavailable", ErrorKind::Http, 503);
  Error wrapped = Error::wrap("连接模型仓库连续中断，请重试", cause);
  EXPECT_EQ(wrapped.message(), "连接模型仓库连续中断，请重试: 模型仓库返回 503 Service Unavailable");
  EXPECT_TRUE(wrapped.is(ErrorKind::Http));
  EXPECT_EQ(wrapped.httpStatus(), 503);
  EXPECT_FALSE(wrapped.is(ErrorKind::FileSystem));
  EXPECT_FALSE(Error("x").canceled());
}

TEST(Ids, RandomIDIs24LowercaseHexDigits) {
  std::string a = randomID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{24}"))) << a;
  EXPECT_NE(a, randomID());
}

TEST(Ids, NowIsRfc3339UtcWithTrimmedFraction) {
  std::string t = now();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"))) << t;
}

}  // namespace
}  // namespace velmo::base
