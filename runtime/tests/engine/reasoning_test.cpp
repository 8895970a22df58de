/*
 * Tests the parser that splits a model's streamed text into thinking and answer. The model id
 * picks the starting mode, add() takes a chunk and returns what can already be decided, and a
 * final add() with true releases text held back as a possible tag. feed() runs that whole sequence
 * and collects the output for the table and chunking tests, while the remaining parser tests call
 * add() directly to pin down what is released at which moment. The prefix-matching helper is
 * tested on its own.
 */
#include "engine/reasoning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace velmo::engine {
namespace {

struct Collected {
  std::string content;
  std::string thinking;
  // Every non-empty piece in order, "T:" for thinking, "C:" for content.
  std::vector<std::string> pieces;
};

Collected feed(const std::string& modelId, const std::vector<std::string>& chunks) {
  ReasoningParser parser = newReasoningParser(modelId);
  Collected out;
  // Thinking is recorded before content because a piece that holds both comes from a chunk with
  // the closing tag in it, where the thinking stands first.
  auto take = [&](const ParsedPiece& piece) {
    if (!piece.thinking.empty()) out.pieces.push_back("T:" + piece.thinking);
    if (!piece.content.empty()) out.pieces.push_back("C:" + piece.content);
    out.thinking += piece.thinking;
    out.content += piece.content;
  };
  for (const auto& chunk : chunks) take(parser.add(chunk, false));
  // Runs even when there are no chunks, so the EmptyStream case tests the final flush alone.
  take(parser.add("", true));
  return out;
}

struct ParserCase {
  const char* name;
  const char* model;
  std::vector<std::string> chunks;
  std::string thinking;
  std::string content;
};

class ReasoningParserCases : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ReasoningParserCases, SeparatesThinkingFromAnswer) {
  const ParserCase& c = GetParam();
  Collected got = feed(c.model, c.chunks);
  EXPECT_EQ(got.thinking, c.thinking);
  EXPECT_EQ(got.content, c.content);
  // No part of a tag is passed on, unless the expected text itself holds one.
  for (const auto& piece : got.pieces) {
    // The first character is the "T" or "C" that feed() put in front.
    const std::string& expected = piece[0] == 'T' ? c.thinking : c.content;
    // A case such as "b</think>c" expects tag text in its answer, so the search for leaked tags
    // would fail on correct output.
    if (expected.find('<') != std::string::npos) continue;
    EXPECT_EQ(piece.find("<think"), std::string::npos) << piece;
    EXPECT_EQ(piece.find("</th"), std::string::npos) << piece;
  }
}

// Ids beginning with "qwen3-" in either case start inside thinking, so the opening tag is optional
// for them. Others, "qwen3.5-4b-q4" included, start by detecting: only a tag preceded by nothing
// but white space opens thinking. Space around the tags is dropped, but a plain answer keeps its
// leading space.
INSTANTIATE_TEST_SUITE_P(
    Parser, ReasoningParserCases,
    ::testing::Values(
        ParserCase{"Qwen3TagsSplitAcrossChunks", "qwen3-4b-q4",
                   {"<th", "ink>\n 先想", "一想</th", "ink>\n\n答案"}, "先想一想", "答案"},
        ParserCase{"Qwen3WithoutOpeningTag", "qwen3-1.7b-q4", {"想", "法</think>", "答"}, "想法", "答"},
        ParserCase{"Qwen3NeverClosesStaysThinking", "qwen3-4b-q4", {"all thinking </thi"},
                   "all thinking </thi", ""},
        ParserCase{"DetectPlainAnswerKeepsLeadingSpace", "gemma-3-4b", {"  Hello", " world"}, "",
                   "  Hello world"},
        ParserCase{"DetectOpeningTagAfterWhiteSpace", "deepseek-r1-8b-q4",
                   {"\n", " <", "think>推理", "</think>结论 <think>不是标签</think>"}, "推理",
                   "结论 <think>不是标签</think>"},
        ParserCase{"DetectLoneAngleThenAnswer", "gemma-3-4b", {" ", "<", "b>bold"}, "", " <b>bold"},
        ParserCase{"OnlyFirstClosingTagEndsThinking", "qwen3-4b-q4", {"a</think>b</think>c"}, "a",
                   "b</think>c"},
        ParserCase{"UnicodeWhiteSpaceAfterTagsIsDropped", "deepseek-r1-8b-q4",
                   {"\u3000<think>\u00a0\u2003想</think>\u3000答"}, "想", "答"},
        ParserCase{"UppercaseQwen3IdStartsInThinking", "QWEN3-4B-Q4", {"x</think>y"}, "x", "y"},
        ParserCase{"Qwen35StartsInDetect", "qwen3.5-4b-q4", {"plain"}, "", "plain"},
        ParserCase{"EmptyStream", "qwen3-4b-q4", {}, "", ""}),
    [](const ::testing::TestParamInfo<ParserCase>& p) { return std::string(p.param.name); });

// "H" cannot begin a tag, so there is no reason to wait: the text goes out and the mode is settled
// by the first chunk.
TEST(ReasoningParser, PlainFirstChunkGoesOutAtOnce) {
  ReasoningParser parser = newReasoningParser("gemma-3-4b");
  ParsedPiece piece = parser.add("Hi", false);
  EXPECT_EQ(piece.content, "Hi");
  EXPECT_EQ(parser.mode(), ReasoningMode::Answer);
}

TEST(ReasoningParser, HoldsBackOnlyWhatMayBeATag) {
  ReasoningParser parser = newReasoningParser("qwen3-4b-q4");
  EXPECT_EQ(parser.add(" <thi", false).thinking, "");  // may still be the opening tag
  // Completes "<think>", which disappears along with the space before it. "abc" is released, while
  // "</" is held because it may begin the closing tag.
  EXPECT_EQ(parser.add("nk>abc</", false).thinking, "abc");
  // The held "</" becomes "</b>", which is no tag, so both parts come out together.
  EXPECT_EQ(parser.add("b>", false).thinking, "</b>");
  // One chunk can yield both kinds: the text before the tag is thinking, the text after it is the
  // answer without its two leading spaces.
  ParsedPiece last = parser.add("x</think>  y", false);
  EXPECT_EQ(last.thinking, "x");
  EXPECT_EQ(last.content, "y");
}

TEST(ReasoningParser, FinalFlushHandsOutHeldBackTail) {
  ReasoningParser parser = newReasoningParser("qwen3-4b-q4");
  EXPECT_EQ(parser.add("abc</thin", false).thinking, "abc");
  // At the end of the stream the fragment can no longer become a tag, so it is handed out as
  // ordinary text of the current mode.
  EXPECT_EQ(parser.add("", true).thinking, "</thin");

  ReasoningParser detect = newReasoningParser("gemma");
  EXPECT_EQ(detect.add(" <th", false).content, "");
  // While still detecting, the held text counts as answer and keeps its leading space.
  EXPECT_EQ(detect.add("", true).content, " <th");
}

// Expects the length of the longest end of the text that is also a beginning of the tag but not
// all of it. "abc</thi" ends in "</thi", so 5. A complete "</think>" gives 0, and in "<<" only the
// last character counts.
TEST(TrailingTagOverlap, LongestProperPrefix) {
  struct Case {
    const char* text;
    size_t want;
  } cases[] = {
      {"abc", 0}, {"abc<", 1}, {"abc</thi", 5}, {"</think", 7}, {"</think>", 0}, {"", 0}, {"<<", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(trailingTagOverlap(c.text, "</think>"), c.want) << c.text;
}

// Whatever the chunking, the same text must come out as the same thinking and
// answer (white space next to the tags may be dropped only where it shares a
// chunk with the tag, so it is compared without its leading white space).
TEST(ReasoningParser, ChunkingDoesNotChangeTheSplit) {
  const std::vector<std::pair<std::string, std::string>> samples = {
      {"qwen3-4b-q4", "<think>\n思考 a<b </thin k</think>\n\n回答 <think>x</think>"},
      {"deepseek-r1-8b-q4", " \n<think>r</think>answer"},
      {"gemma", " <thinking> is not a tag"},
      {"qwen3-4b-q4", "no tags at all"},
  };
  for (const auto& [model, text] : samples) {
    Collected whole = feed(model, {text});
    // Tries every way to cut the text into three, empty parts included. For the 14 bytes of "no
    // tags at all" that makes 15 * 16 / 2 = 120 splits. The cuts fall on bytes, so they also go
    // through the middle of Chinese characters.
    for (size_t i = 0; i <= text.size(); ++i) {
      for (size_t j = i; j <= text.size(); ++j) {
        Collected split = feed(model, {text.substr(0, i), text.substr(i, j - i), text.substr(j)});
        ASSERT_EQ(base::trimLeftSpace(split.thinking), base::trimLeftSpace(whole.thinking))
            << model << " split at " << i << "," << j;
        ASSERT_EQ(base::trimLeftSpace(split.content), base::trimLeftSpace(whole.content))
            << model << " split at " << i << "," << j;
      }
    }
  }
}

}  // namespace
}  // namespace velmo::engine
