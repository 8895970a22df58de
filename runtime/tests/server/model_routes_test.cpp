// The lines of the download progress stream: sorted keys, the runtime's
// escaping, and the truncated percentage.
#include "server/model_routes.h"

#include <gtest/gtest.h>

namespace velmo::server {
namespace {

TEST(ModelRoutes, ProgressLinesCarryATruncatedPercentage) {
  struct Case {
    int64_t completed, total;
    const char* line;
  };
  // 2 of 3 is 66.67 percent and gives 66. A total of 0 gives 0 instead of a division by zero. One
  // byte short of 16817244384 still gives 99, so rounding never shows 100 before the last byte has
  // arrived.
  const Case cases[] = {
      {1, 3, R"({"completed":1,"percent":33,"total":3,"type":"progress"})"},
      {2, 3, R"({"completed":2,"percent":66,"total":3,"type":"progress"})"},
      {0, 0, R"({"completed":0,"percent":0,"total":0,"type":"progress"})"},
      {1, 1, R"({"completed":1,"percent":100,"total":1,"type":"progress"})"},
      {16817244383, 16817244384, R"({"completed":16817244383,"percent":99,"total":16817244384,"type":"progress"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressLine({c.completed, c.total}), std::string(c.line) + "\n");
}

TEST(ModelRoutes, EndLinesUseTheRuntimeEncoding) {
  EXPECT_EQ(doneLine(), "{\"type\":\"done\"}\n");
  // A message from elsewhere may hold markup characters: they are escaped as in the other answers,
  // and the line still ends in one newline.
  EXPECT_EQ(errorLine("模型仓库返回 <403> & more"),
            "{\"error\":\"模型仓库返回 \\u003c403\\u003e \\u0026 more\",\"type\":\"error\"}\n");
}

}  // namespace
}  // namespace velmo::server
