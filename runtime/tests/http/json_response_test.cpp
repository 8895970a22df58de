/*
 * Compares whole recorded bodies against exact text for writeJson, writeError and writeOk, so key
 * order, escapes and the closing newline all count.
 */
#include "http/json_response.h"

#include <gtest/gtest.h>

#include "http/response_recorder.h"

namespace velmo::http {
namespace {

TEST(WriteJson, WritesOneEscapedTextAndANewline) {
  ResponseRecorder recorder;
  base::Json map;
  map["zeta"] = "<b>&</b>";
  map["alpha"] = 1;
  writeJson(recorder, 201, map);
  EXPECT_EQ(recorder.status(), 201);
  EXPECT_EQ(recorder.headers().get("Content-Type"), "application/json; charset=utf-8");
  // base::Json puts its keys in sorted order, so alpha comes first although it was set second. The
  // base::OrderedJson below keeps the order of insertion.
  EXPECT_EQ(recorder.body(), "{\"alpha\":1,\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");

  ResponseRecorder record;
  base::OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  writeJson(record, 200, ordered);
  EXPECT_EQ(record.body(), "{\"zeta\":1,\"alpha\":2}\n");
}

TEST(WriteError, AnswersTheErrorObject) {
  ResponseRecorder recorder;
  writeError(recorder, 404, "会话不存在 <x>");
  EXPECT_EQ(recorder.status(), 404);
  EXPECT_EQ(recorder.body(), "{\"error\":\"会话不存在 \\u003cx\\u003e\"}\n");

  ResponseRecorder ok;
  writeOk(ok);
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
}

}  // namespace
}  // namespace velmo::http
