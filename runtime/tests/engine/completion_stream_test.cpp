/*
 * Checks how event lines from the engine turn into answer deltas, first one line at a time with
 * decodeEventLine, then as a sequence with CompletionStream. The stream tests build lines with
 * event() and feed them to line(), which returns false once reading should stop. finish() then
 * closes the stream, and the tests compare what reached the sink, in order and split into thinking
 * and content.
 */
#include "engine/completion_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmo::engine {
namespace {

TEST(DecodeEventLine, SkipsWhatIsNotAnEvent) {
  // The entries fail at different points: no data prefix, broken JSON, an empty or absent choices
  // list, content that is a number, and an array where an object is expected.
  const char* skipped[] = {
      "",
      ": keep-alive",
      "event: message",
      "data: {not json",
      "data: {\"choices\":[]}",
      "data: {\"object\":\"x\"}",
      "data: {\"choices\":[{\"delta\":{\"content\":5}}]}",
      "data: [1,2]",
  };
  for (const char* line : skipped) {
    DecodedLine d = decodeEventLine(line);
    // None of the three results may be set, so such a line neither ends the stream nor fails the
    // answer.
    EXPECT_FALSE(d.event || d.done || d.error) << line;
  }
}

TEST(DecodeEventLine, ReadsFirstChoiceAndDone) {
  // The outer blanks, the missing space after the colon, the null field and the second choice are
  // all tolerated: only "a" comes out.
  DecodedLine d = decodeEventLine(
      "  data:{\"choices\":[{\"delta\":{\"content\":\"a\",\"reasoning_content\":null}},"
      "{\"delta\":{\"content\":\"b\"}}]}  ");
  ASSERT_TRUE(d.event);
  EXPECT_EQ(d.event->content, "a");
  EXPECT_EQ(d.event->reasoningContent, "");
  EXPECT_TRUE(decodeEventLine("data:  [DONE] ").done);
}

TEST(DecodeEventLine, EngineErrorEventIsAFailure) {
  DecodedLine d = decodeEventLine(
      R"(data: {"error":{"code":500,"message":"Failed to parse input","type":"server_error"}})");
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message(), "Failed to parse input");
}

struct Recorder {
  std::vector<Delta> deltas;
  DeltaSink sink() {
    // The sink points back at this Recorder, which must stay in place while a stream uses it.
    return [this](const Delta& d) -> base::Result<void> {
      deltas.push_back(d);
      return {};
    };
  }
};

std::string event(const std::string& delta) { return "data: {\"choices\":[{\"delta\":" + delta + "}]}"; }

TEST(CompletionStream, ReasoningFieldThenContentIsNotParsed) {
  Recorder rec;
  DeltaSink sink = rec.sink();
  CompletionStream stream("deepseek-r1-8b-q4", sink);
  EXPECT_TRUE(stream.line(event(R"({"reasoning_content":"想"})")));
  // Reasoning has already come in its own field, so think tags in the content are plain text and
  // pass through whole.
  EXPECT_TRUE(stream.line(event(R"({"content":"<think>x</think>"})")));
  EXPECT_TRUE(stream.line(event(R"({"reasoning_content":"再想","content":"答"})")));
  EXPECT_TRUE(stream.finish().ok());
  ASSERT_EQ(rec.deltas.size(), 4u);
  EXPECT_EQ(rec.deltas[0].thinking, "想");
  EXPECT_EQ(rec.deltas[1].content, "<think>x</think>");
  // Both fields in one event: two calls, thinking first.
  EXPECT_EQ(rec.deltas[2].thinking, "再想");
  EXPECT_EQ(rec.deltas[2].content, "");
  EXPECT_EQ(rec.deltas[3].content, "答");
  EXPECT_EQ(rec.deltas[3].thinking, "");
}

TEST(CompletionStream, InlineThinkingIsSplitAndFlushed) {
  Recorder rec;
  DeltaSink sink = rec.sink();
  CompletionStream stream("qwen3-4b-q4", sink);
  // Both tags are cut in two. After "<thi" it is still open whether a tag or text follows, so
  // nothing can be passed on until "nk>" settles it.
  for (const char* piece : {"<thi", "nk>想", "</thi", "nk>答", "案"}) {
    EXPECT_TRUE(stream.line(event(std::string(R"({"content":")") + piece + "\"}")));
  }
  EXPECT_FALSE(stream.line("data: [DONE]"));
  EXPECT_TRUE(stream.finish().ok());
  std::string thinking, content;
  for (const auto& d : rec.deltas) {
    EXPECT_FALSE(d.content.empty() && d.thinking.empty());
    thinking += d.thinking;
    content += d.content;
  }
  EXPECT_EQ(thinking, "想");
  EXPECT_EQ(content, "答案");
}

TEST(CompletionStream, SinkErrorStopsReading) {
  int calls = 0;
  DeltaSink sink = [&](const Delta&) -> base::Result<void> {
    ++calls;
    return base::Error("写入失败");
  };
  CompletionStream stream("gemma", sink);
  // false also follows [DONE]; failed() is what tells a sink's error from a normal end.
  EXPECT_FALSE(stream.line(event(R"({"content":"a"})")));
  ASSERT_TRUE(stream.failed());
  EXPECT_EQ(stream.failed()->message(), "写入失败");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmo::engine
