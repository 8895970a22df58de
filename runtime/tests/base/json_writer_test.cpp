/*
 * Compares the text written directly by the writer with what the tree encoder gives for the same
 * data, so the expected bytes come from the encoder and not from literals. Single strings go
 * through appendJsonString in both escaping modes. Whole documents are built twice, once as a tree
 * and once as a sequence of JsonWriter calls.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmo::base {
namespace {

// The writer must give the tree encoder's bytes for every string, including
// the ones that need escapes or replacement.
TEST(JsonWriter, StringsMatchTheTreeEncoder) {
  // The NUL is appended as a separate one-character string, because a string built from a literal
  // would end at the first NUL.
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01 \x1f \x7f nul:") + std::string(1, '\0') + "end",
      "<script>&amp;</script>",
      "中文 · 放心问 ✓ 😀",
      "line\u2028para\u2029end",
      "invalid \xff\xfe here",
      "truncated \xe4\xb8",
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
      "mixed <\xff> & \u2028",
  };
  for (const std::string& text : cases) {
    std::string out;
    appendJsonString(out, text);
    EXPECT_EQ(out, encodeJson(Json(text))) << text;
    // Without the HTML escapes: nlohmann's own text.
    std::string plain;
    appendJsonString(plain, text, JsonEscaping::Plain);
    // The arguments ask for compact output, non-ASCII characters left as they are, and U+FFFD for
    // invalid UTF-8, which dump would otherwise answer with an exception.
    EXPECT_EQ(plain, Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
}

TEST(JsonWriter, LayoutMatchesTheTreeEncoderCompactAndIndented) {
  // The ordered type keeps insertion order, so the writer calls below must name the keys in this
  // same order.
  OrderedJson tree;
  tree["name"] = "a";
  tree["size"] = -42;
  tree["empty_list"] = OrderedJson::array();
  tree["empty_object"] = OrderedJson::object();
  tree["list"] = OrderedJson::array({OrderedJson{{"k", "v"}}, OrderedJson::array()});
  tree["nested"] = OrderedJson{{"inner", OrderedJson{{"x", 9223372036854775807LL}}}};

  // -1 selects the compact layout; 2 and 4 are indent widths.
  for (int indent : {-1, 2, 4}) {
    std::string out;
    JsonWriter w(out, indent);
    w.beginObject();
    w.field("name", "a");
    w.field("size", int64_t{-42});
    w.key("empty_list");
    w.beginArray();
    w.endArray();
    w.key("empty_object");
    w.beginObject();
    w.endObject();
    w.key("list");
    w.beginArray();
    w.beginObject();
    w.field("k", "v");
    w.endObject();
    w.beginArray();
    w.endArray();
    w.endArray();
    w.key("nested");
    w.beginObject();
    w.key("inner");
    w.beginObject();
    // The largest int64_t would lose its last digits if the writer went through a double.
    w.field("x", int64_t{9223372036854775807LL});
    w.endObject();
    w.endObject();
    w.endObject();
    EXPECT_EQ(out, encodeJson(tree, indent)) << "indent " << indent;
  }
}

}  // namespace
}  // namespace velmo::base
