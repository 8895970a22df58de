/*
 * Checks the JSON text the server's helpers write to a recorder, byte for byte, and how a settings
 * body is decoded.
 */
#include <gtest/gtest.h>

#include "server/http/response_recorder.h"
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
  // OrderedJson keeps the order of insertion, so zeta stays in front.
  EXPECT_EQ(record.body(), "{\"zeta\":1,\"alpha\":2}\n");
}

TEST(WriteError, AnswersTheErrorObject) {
  http::ResponseRecorder recorder;
  writeError(recorder, 404, "会话不存在 <x>");
  EXPECT_EQ(recorder.status(), 404);
  // Chinese text goes out as plain UTF-8; only the angle brackets are escaped.
  EXPECT_EQ(recorder.body(), "{\"error\":\"会话不存在 \\u003cx\\u003e\"}\n");

  http::ResponseRecorder ok;
  writeOk(ok);
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");
}

TEST(SettingsBody, DecodesTheContextLengthAndTheDevice) {
  auto sizeOnly = decodeSettingsBody("{\"context_length\":16384}");
  ASSERT_TRUE(sizeOnly.ok());
  EXPECT_EQ(sizeOnly->contextLength, 16384);
  EXPECT_EQ(sizeOnly->device, std::nullopt);
  auto cpu = decodeSettingsBody("{\"device\":\"cpu\",\"context_length\":8192}");
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(cpu->device, engine::DevicePreference::CpuOnly);
  // The size is required and must be a number, and an empty device is an error, not the same as
  // leaving it out.
  for (const char* bad : {"{}", "{\"context_length\":true}", "{\"context_length\":8192,\"device\":\"\"}"}) {
    EXPECT_FALSE(decodeSettingsBody(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmo::server
