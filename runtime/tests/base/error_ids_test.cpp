/*
 * Pins down what callers and users see of errors, ids and timestamps. Errors are checked by their
 * full Chinese wording and by their kinds, so rewording a message in the code means changing it
 * here. Ids and timestamps differ on every run and are matched by pattern.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "base/error.h"
#include "base/ids.h"
#include "base/system_errors.h"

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

TEST(Error, FileErrorsReadInChinese) {
  Error missing = fileError("打开", "/x/y", ENOENT);
  EXPECT_EQ(missing.message(), "打开 /x/y 失败: 文件或目录不存在");
  // Kinds are not exclusive: a missing file answers to both NotFound and FileSystem, a full disk
  // only to the latter of the two.
  EXPECT_TRUE(missing.is(ErrorKind::NotFound));
  EXPECT_TRUE(missing.is(ErrorKind::FileSystem));
  Error full = fileError("写入", "/x/y", ENOSPC);
  EXPECT_EQ(full.message(), "写入 /x/y 失败: 磁盘空间不足");
  EXPECT_FALSE(full.is(ErrorKind::NotFound));

  EXPECT_EQ(systemErrorText(EACCES), "没有访问权限");
  EXPECT_EQ(systemErrorText(EROFS), "磁盘只读，无法写入");
  // A number without a wording keeps the system's text, marked with it.
  EXPECT_EQ(systemErrorText(EPROTO), "系统错误 " + std::to_string(EPROTO) + " (" + std::strerror(EPROTO) + ")");
}

TEST(Ids, RandomIdIs24LowercaseHexDigits) {
  std::string a = randomId();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{24}"))) << a;
  EXPECT_NE(a, randomId());
}

TEST(Ids, TimestampNowIsRfc3339UtcWithTrimmedFraction) {
  std::string t = timestampNow();
  // The fraction has one to nine digits and never ends in 0: .120 must appear as .12, and a whole
  // second has no dot.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"))) << t;
}

}  // namespace
}  // namespace velmo::base
