#include "answers/context_trim.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace velmo::answers {
namespace {

engine::Message text(const std::string& role, size_t runes, const char* unit = "字") {
  std::string content;
  for (size_t i = 0; i < runes; ++i) content += unit;
  return {role, content};
}

engine::Message parts(std::vector<engine::ContentPart> list) { return {"user", std::move(list)}; }

const std::string& plain(const engine::Message& m) { return std::get<std::string>(m.content); }

TEST(ContextTrim, MessageCostCountsCodePointsAndAllowances) {
  EXPECT_EQ(contextMessageCost(text("user", 0)), 32);
  EXPECT_EQ(contextMessageCost(text("user", 10)), 42);  // 30 bytes, 10 characters
  EXPECT_EQ(contextMessageCost(parts({engine::ContentPart::textPart("abc"),
                                      engine::ContentPart::imagePart("data:image/png;base64,AAAA"),
                                      engine::ContentPart::imagePart("data:image/png;base64,AAAA")})),
            32 + 3 + 2 * 1024);
  EXPECT_EQ(contextMessageCost(parts({})), 32);
}

TEST(ContextTrim, BudgetPerContextLength) {
  // Largest history of one message that still fits whole: budget - 32.
  struct Case {
    int contextLength;
    int64_t budget;
  } cases[] = {{8192, 6144}, {16384, 12288}, {32768, 24576}, {65536, 49152}, {2048, 1}, {0, 1}};
  for (const Case& c : cases) {
    if (c.budget > 32) {
      auto fits = trimContextMessages({text("user", static_cast<size_t>(c.budget - 32), "a")}, c.contextLength);
      EXPECT_FALSE(fits.shortenedLatest) << c.contextLength;
    }
    auto over = trimContextMessages({text("user", static_cast<size_t>(c.budget + 10), "a")}, c.contextLength);
    EXPECT_TRUE(over.shortenedLatest) << c.contextLength;
    size_t expected = static_cast<size_t>(c.budget > 24 ? c.budget - 2 : c.budget);
    EXPECT_EQ(base::countRunes(plain(over.messages.at(0))), expected) << c.contextLength;
  }
}

TEST(ContextTrim, DropsTheOldestThatDoesNotFitAndEverythingBefore) {
  // Costs 3000, 3000 and 200 against 6144: the oldest goes.
  auto trimmed = trimContextMessages(
      {text("user", 2968), text("assistant", 2968), text("user", 168)}, 8192);
  EXPECT_EQ(trimmed.droppedMessages, 1);
  EXPECT_FALSE(trimmed.shortenedLatest);
  ASSERT_EQ(trimmed.messages.size(), 2u);
  EXPECT_EQ(trimmed.messages[0].role, "assistant");
  EXPECT_EQ(base::countRunes(plain(trimmed.messages[1])), 168u);

  // A small old message behind one that does not fit is dropped too.
  trimmed = trimContextMessages({text("user", 1), text("assistant", 6000), text("user", 100)}, 8192);
  EXPECT_EQ(trimmed.droppedMessages, 2);
  ASSERT_EQ(trimmed.messages.size(), 1u);
  EXPECT_EQ(trimmed.messages[0].role, "user");

  trimmed = trimContextMessages({}, 8192);
  EXPECT_TRUE(trimmed.messages.empty());
  EXPECT_EQ(trimmed.droppedMessages, 0);
  EXPECT_FALSE(trimmed.shortenedLatest);
}

// As a chat grows past the budget, the start of what is kept moves in steps
// of a quarter budget, so that the engine can go on from the prompt it holds
// for several questions; dropping one message at each question would move it
// every time. What is kept always fits.
TEST(ContextTrim, TheStartOfTheHistoryMovesRarely) {
  const int64_t budget = 6144;  // context 8192
  std::vector<engine::Message> chat;
  std::vector<std::string> firstKept;
  int moves = 0;
  for (int i = 0; i < 60; ++i) {
    chat.push_back(text(i % 2 ? "assistant" : "user", 500, "a"));  // cost 532
    chat.back().role += std::to_string(i);                          // tells the messages apart
    TrimmedContext trimmed = trimContextMessages(chat, 8192);
    int64_t kept = 0;
    for (const engine::Message& m : trimmed.messages) kept += contextMessageCost(m);
    EXPECT_LE(kept, budget) << i;
    EXPECT_EQ(trimmed.droppedMessages + trimmed.messages.size(), chat.size()) << i;
    if (!firstKept.empty() && trimmed.messages.front().role != firstKept.back()) ++moves;
    firstKept.push_back(trimmed.messages.front().role);
  }
  // 60 x 532 cost, of which all but the first budget's worth was dropped over
  // time: at most one move per quarter budget (1536) of it.
  EXPECT_LE(moves, (60 * 532 - budget) / (budget / 4) + 1);
  EXPECT_GE(moves, 10);  // and it does move, in steps
}

TEST(ContextTrim, ShortensTheLatestAndDropsAllOlder) {
  // 10,000 characters cost 10,032 against 6144: cut to 6120 and the marker.
  auto trimmed = trimContextMessages({text("assistant", 5), text("user", 10000, "a")}, 8192);
  EXPECT_TRUE(trimmed.shortenedLatest);
  EXPECT_EQ(trimmed.droppedMessages, 1);
  ASSERT_EQ(trimmed.messages.size(), 1u);
  EXPECT_EQ(plain(trimmed.messages[0]), std::string(6120, 'a') + std::string(base::kTruncationMarker));
}

TEST(ContextTrim, ShortensOnlyTheFirstTextPartOfAList) {
  engine::Message message = parts({engine::ContentPart::imagePart("data:x"), engine::ContentPart::textPart(""),
                                   engine::ContentPart::textPart(std::string(100, 'b')),
                                   engine::ContentPart::textPart(std::string(100, 'c'))});
  engine::Message cut = trimMessageContent(message, 30);
  const auto& list = std::get<std::vector<engine::ContentPart>>(cut.content);
  ASSERT_EQ(list.size(), 4u);
  ASSERT_TRUE(list[0].imageUrl.has_value());
  EXPECT_EQ(list[0].imageUrl->url, "data:x");
  EXPECT_EQ(list[1].text, "");
  EXPECT_EQ(list[2].text, std::string(6, 'b') + std::string(base::kTruncationMarker));
  EXPECT_EQ(list[3].text, std::string(100, 'c'));

  // Limits below 1 count as 1.
  EXPECT_EQ(plain(trimMessageContent(text("user", 5, "a"), -3)), "a");
}

}  // namespace
}  // namespace velmo::answers
