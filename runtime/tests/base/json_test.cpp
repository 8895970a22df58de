/*
 * Fixes the exact bytes of the JSON encoder (escapes, key order, indentation, invalid UTF-8) and
 * checks that the parser returns errors as results.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velmo::base {
namespace {

TEST(Json, EscapesHtmlCharactersInsideStrings) {
  Json v = {{"error", "<a & b>"}};
  EXPECT_EQ(encodeJson(v), R"({"error":"\u003ca \u0026 b\u003e"})");
  // The input holds the two separator characters themselves; the raw string on the right holds
  // their six-character escapes.
  EXPECT_EQ(encodeJson(Json("\u2028\u2029")), R"("\u2028\u2029")");
}

TEST(Json, MapsSortKeysAndRecordsKeepTheirOrder) {
  Json map = {{"b", 1}, {"a", 2}, {"C", 3}};
  // Keys sort by byte value, so the capital C comes before a.
  EXPECT_EQ(encodeJson(map), R"({"C":3,"a":2,"b":1})");
  OrderedJson record;
  record["status"] = "ready";
  record["version"] = "0.1.0-dev";
  record["engine_available"] = false;
  EXPECT_EQ(encodeJson(record), R"({"status":"ready","version":"0.1.0-dev","engine_available":false})");
}

TEST(Json, IndentsWithTwoSpacesAndWritesEmptyListsCompactly) {
  OrderedJson chat;
  chat["id"] = "x";
  chat["messages"] = OrderedJson::array();
  EXPECT_EQ(encodeJson(chat, 2), "{\n  \"id\": \"x\",\n  \"messages\": []\n}");
}

TEST(Json, WritesInvalidUtf8AsReplacementAndKeepsChineseAsIs) {
  EXPECT_EQ(encodeJson(Json("中\xff")), "\"中\uFFFD\"");
}

TEST(Json, ParseReportsErrorsAsValues) {
  EXPECT_TRUE(parseJson(R"({"context_length":8192})").ok());
  // In order: no text, an unclosed object, text after a complete value, a cut-off literal, and an
  // unclosed string with an invalid byte.
  for (const char* bad : {"", "{", "{} x", "nul", "\"\xff"}) {
    auto r = parseJson(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

}  // namespace
}  // namespace velmo::base
