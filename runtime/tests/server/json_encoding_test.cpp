#include <gtest/gtest.h>

#include "server/http/response_recorder.h"
#include "server/json_body.h"
#include "server/json_response.h"
#include "server/settings_routes.h"

namespace velmo::server {
namespace {

TEST(WriteJson, WritesOneEscapedTextAndANewline) {
  http::ResponseRecorder recorder;
  base::Json map;
  map["zeta"] = "<b>&</b>";
  map["alpha"] = 1;
  writeJson(recorder, 201, map);
  EXPECT_EQ(recorder.status(), 201);
  EXPECT_EQ(recorder.headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(recorder.body(), "{\"alpha\":1,\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}\n");

  http::ResponseRecorder record;
  base::OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  writeJson(record, 200, ordered);
  EXPECT_EQ(record.body(), "{\"zeta\":1,\"alpha\":2}\n");
}

TEST(WriteError, AnswersTheErrorObject) {
  http::ResponseRecorder recorder;
  writeError(recorder, 404, "会话不存在 <x>");
  EXPECT_EQ(recorder.status(), 404);
  EXPECT_EQ(recorder.body(), "{\"error\":\"会话不存在 \\u003cx\\u003e\"}\n");

  http::ResponseRecorder ok;
  writeOk(ok);
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
}

TEST(JsonBody, AcceptsOneObjectAndTypedFieldsOnly) {
  EXPECT_TRUE(decodeJsonObject(" {\"a\":1} \n").ok());
  EXPECT_TRUE(decodeJsonObject("null")->empty());
  for (const char* bad : {"", "[]", "1", "\"x\"", "{\"a\":1}{}", "{\"a\":", "{'a':1}"}) {
    EXPECT_FALSE(decodeJsonObject(bad).ok()) << bad;
  }

  auto object = decodeJsonObject(
      R"({"i":-5,"big":18446744073709551615,"f":1.5,"s":"x","b":true,"n":null})");
  ASSERT_TRUE(object.ok());
  int64_t i = 7;
  EXPECT_TRUE(readIntField(*object, "i", i).ok());
  EXPECT_EQ(i, -5);
  int64_t untouched = 7;
  EXPECT_TRUE(readIntField(*object, "n", untouched).ok());
  EXPECT_TRUE(readIntField(*object, "absent", untouched).ok());
  EXPECT_EQ(untouched, 7);
  EXPECT_FALSE(readIntField(*object, "big", i).ok());
  EXPECT_FALSE(readIntField(*object, "f", i).ok());
  EXPECT_FALSE(readIntField(*object, "s", i).ok());
  std::string s;
  EXPECT_TRUE(readStringField(*object, "s", s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(readStringField(*object, "i", s).ok());
  bool b = false;
  EXPECT_TRUE(readBoolField(*object, "b", b).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(readBoolField(*object, "s", b).ok());
}

// A browser's JSON.stringify writes a lone surrogate as an escape; such a
// body is valid JSON and the surrogate reads as U+FFFD.
TEST(JsonBody, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"s":"a\ud83db"})", "a\uFFFDb"},
      {R"({"s":"\ude00"})", "\uFFFD"},
      {R"({"s":"end\uD83D"})", "end\uFFFD"},
      {R"({"s":"\ud83d\ude00"})", "\U0001F600"},
      {R"({"s":"\ud83d\ud83d\ude00"})", "\uFFFD\U0001F600"},
      {R"({"s":"\ud83d\u0041"})", "\uFFFDA"},
      {R"({"s":"\u0041\udc00"})", "A\uFFFD"},
      {R"({"s":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, not an escape
      {R"({"s":"<\u003c\n"})", "<<\n"},
  };
  for (const Case& c : cases) {
    auto object = decodeJsonObject(c.body);
    ASSERT_TRUE(object.ok()) << c.body << ": " << object.error().message();
    std::string text;
    ASSERT_TRUE(readStringField(*object, "s", text).ok()) << c.body;
    EXPECT_EQ(text, c.text) << c.body;
  }
  for (const char* bad : {R"({"s":"\ud83"})", R"({"s":"\ud83d\u12"})", R"({"s":"\ud83d)", R"(\ud83d)"}) {
    EXPECT_FALSE(decodeJsonObject(bad).ok()) << bad;
  }
}

TEST(SettingsBody, DecodesTheContextLengthAndTheDevice) {
  auto sizeOnly = decodeSettingsBody("{\"context_length\":16384}");
  ASSERT_TRUE(sizeOnly.ok());
  EXPECT_EQ(sizeOnly->contextLength, 16384);
  EXPECT_EQ(sizeOnly->device, std::nullopt);
  auto cpu = decodeSettingsBody("{\"device\":\"cpu\",\"context_length\":8192}");
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(cpu->device, engine::DevicePreference::CpuOnly);
  for (const char* bad : {"{}", "{\"context_length\":true}", "{\"context_length\":8192,\"device\":\"\"}"}) {
    EXPECT_FALSE(decodeSettingsBody(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmo::server
