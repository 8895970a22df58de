/*
 * Tests the reader that turns arbitrary pieces of a byte stream into lines: feed() hands complete
 * lines to a callback and keeps the rest for the next piece, and finish() delivers what remains.
 * Covered are line endings, the length limit and stopping from the callback.
 */
#include "engine/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::engine {
namespace {

std::vector<std::string> readAll(const std::vector<std::string>& pieces) {
  SseLineReader reader;
  std::vector<std::string> lines;
  auto onLine = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  for (const auto& piece : pieces) {
    auto fed = reader.feed(piece, onLine);
    EXPECT_TRUE(fed.ok());
  }
  // Delivers a last line that has no newline, such as "data: c" below.
  EXPECT_TRUE(reader.finish(onLine).ok());
  return lines;
}

TEST(SseLineReader, SplitsLinesAcrossPieces) {
  EXPECT_EQ(readAll({"data: a\r\n\r\nda", "ta: b\n", "\ndata: c"}),
            (std::vector<std::string>{"data: a", "", "data: b", "", "data: c"}));
  // A CR LF pair cut between two pieces is still one line ending: no stray "\r" and no extra empty
  // line.
  EXPECT_EQ(readAll({"x\r", "\ny\n"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(readAll({""}), std::vector<std::string>{});
}

// The limit is inclusive and does not count the newline.
TEST(SseLineReader, AcceptsLinesUpToOneMebibyte) {
  std::string line(kSseMaxLine, 'x');
  SseLineReader reader;
  size_t got = 0;
  auto onLine = [&](std::string_view l) {
    got = l.size();
    return true;
  };
  // Arrives in small pieces, so the buffer has to grow past its first size.
  for (size_t i = 0; i < line.size(); i += 4096) ASSERT_TRUE(reader.feed(line.substr(i, 4096), onLine).ok());
  ASSERT_TRUE(reader.feed("\n", onLine).ok());
  EXPECT_EQ(got, kSseMaxLine);
}

TEST(SseLineReader, RejectsLongerLine) {
  auto ignore = [](std::string_view) { return true; };
  {
    SseLineReader reader;
    // Each piece is within the limit, but together they are two bytes over, so the check must
    // include the buffered part.
    std::string piece(kSseMaxLine / 2 + 1, 'x');
    ASSERT_TRUE(reader.feed(piece, ignore).ok());
    auto fed = reader.feed(piece, ignore);
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().message(), lineTooLongError().message());
  }
  {
    SseLineReader reader;  // the whole over-long line inside one piece
    EXPECT_FALSE(reader.feed(std::string(kSseMaxLine + 1, 'x') + "\n", ignore).ok());
  }
}

TEST(SseLineReader, StopsWhenHandlerSaysSo) {
  SseLineReader reader;
  std::vector<std::string> lines;
  auto fed = reader.feed("a\nb\nc\n", [&](std::string_view line) {
    lines.emplace_back(line);
    return line != "b";
  });
  ASSERT_TRUE(fed.ok());
  // Stopping is not an error: the result is ok and holds false. "b" was still delivered, "c" was
  // not.
  EXPECT_FALSE(*fed);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velmo::engine
