/*
 * Checks how a chat history is cut down to the budget that a context length allows. Messages are
 * costed in code points plus fixed allowances and kept from the newest backwards until one does
 * not fit; that one and all older ones are dropped. If the newest message alone is too large, its
 * text is shortened and ends in a truncation marker. The helpers build messages of an exact cost,
 * so the cases can sit close to the limits.
 */
#include "server/context_trim.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace velmo::server {
namespace {

// The default unit is one character of three UTF-8 bytes, so a cost that counted bytes would come
// out three times too high.
engine::Message text(const std::string& role, size_t runes, const char* unit = "字") {
  std::string content;
  for (size_t i = 0; i < runes; ++i) content += unit;
  return {role, content};
}

engine::Message parts(std::vector<engine::ContentPart> list) { return {"user", std::move(list)}; }

// Throws std::bad_variant_access when the content is a list of parts, which fails the test.
const std::string& plain(const engine::Message& m) { return std::get<std::string>(m.content); }

TEST(ContextTrim, MessageCostCountsCodePointsAndAllowances) {
  EXPECT_EQ(contextMessageCost(text("user", 0)), 32);
  EXPECT_EQ(contextMessageCost(text("user", 10)), 42);  // 30 bytes, 10 characters
  // The allowance is 32 per message and 1024 per image, whatever the length of the image data: 32
  // + 3 + 2048 = 2083.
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
    // From 8192 upwards the budget in this table is three quarters of the context length. The two
    // smallest entries show that it never falls below 1.
    int64_t budget;
  } cases[] = {{8192, 6144}, {16384, 12288}, {32768, 24576}, {65536, 49152}, {2048, 1}, {0, 1}};
  for (const Case& c : cases) {
    // Budgets up to 32 are skipped because the message allowance alone uses them up, and the
    // subtraction below would turn negative before the cast to size_t.
    if (c.budget > 32) {
      auto fits = trimContextMessages({text("user", static_cast<size_t>(c.budget - 32), "a")}, c.contextLength);
      EXPECT_FALSE(fits.shortenedLatest) << c.contextLength;
    }
    auto over = trimContextMessages({text("user", static_cast<size_t>(c.budget + 10), "a")}, c.contextLength);
    EXPECT_TRUE(over.shortenedLatest) << c.contextLength;
    // The cut reserves 24 characters for a marker of 22, so 6144 gives 6120 + 22 = 6142. A budget
    // too small for the marker is filled with plain text instead: 1 gives one character.
    size_t expected = static_cast<size_t>(c.budget > 24 ? c.budget - 2 : c.budget);
    EXPECT_EQ(base::countRunes(plain(over.messages.at(0))), expected) << c.contextLength;
  }
}

TEST(ContextTrim, DropsTheOldestThatDoesNotFitAndEverythingBefore) {
  // Costs 3000, 3000 and 200 against 6144: the oldest goes.
  auto trimmed = trimContextMessages(
      {text("user", 2968), text("assistant", 2968), text("user", 168)}, 8192);
  // The newer two cost 200 + 3000 = 3200; the oldest would raise that to 6200.
  EXPECT_EQ(trimmed.droppedMessages, 1);
  EXPECT_FALSE(trimmed.shortenedLatest);
  ASSERT_EQ(trimmed.messages.size(), 2u);
  EXPECT_EQ(trimmed.messages[0].role, "assistant");
  EXPECT_EQ(base::countRunes(plain(trimmed.messages[1])), 168u);

  // A small old message behind one that does not fit is dropped too.
  trimmed = trimContextMessages({text("user", 1), text("assistant", 6000), text("user", 100)}, 8192);
  // Costs are 33, 6032 and 132. The middle one would bring the total to 6164, and the first goes
  // with it although 33 + 132 would fit, so the kept history has no gap.
  EXPECT_EQ(trimmed.droppedMessages, 2);
  ASSERT_EQ(trimmed.messages.size(), 1u);
  EXPECT_EQ(trimmed.messages[0].role, "user");

  trimmed = trimContextMessages({}, 8192);
  EXPECT_TRUE(trimmed.messages.empty());
  EXPECT_EQ(trimmed.droppedMessages, 0);
  EXPECT_FALSE(trimmed.shortenedLatest);
}

TEST(ContextTrim, ShortensTheLatestAndDropsAllOlder) {
  // 10,000 characters cost 10,032 against 6144: cut to 6120 and the marker.
  auto trimmed = trimContextMessages({text("assistant", 5), text("user", 10000, "a")}, 8192);
  EXPECT_TRUE(trimmed.shortenedLatest);
  // Counts only the older message; the shortened one is still sent.
  EXPECT_EQ(trimmed.droppedMessages, 1);
  ASSERT_EQ(trimmed.messages.size(), 1u);
  EXPECT_EQ(plain(trimmed.messages[0]), std::string(6120, 'a') + std::string(base::kTruncationMarker));
}

TEST(ContextTrim, ShortensOnlyTheFirstTextPartOfAList) {
  engine::Message message = parts({engine::ContentPart::imagePart("data:x"), engine::ContentPart::textPart(""),
                                   engine::ContentPart::textPart(std::string(100, 'b')),
                                   engine::ContentPart::textPart(std::string(100, 'c'))});
  // The image and the empty text are passed over, and the first text with content is cut to 30 -
  // 24 = 6 characters plus the marker. The text after it keeps its full length.
  engine::Message cut = trimMessageContent(message, 30);
  const auto& list = std::get<std::vector<engine::ContentPart>>(cut.content);
  ASSERT_EQ(list.size(), 4u);
  ASSERT_TRUE(list[0].imageURL.has_value());
  EXPECT_EQ(list[0].imageURL->url, "data:x");
  EXPECT_EQ(list[1].text, "");
  EXPECT_EQ(list[2].text, std::string(6, 'b') + std::string(base::kTruncationMarker));
  EXPECT_EQ(list[3].text, std::string(100, 'c'));

  // Limits below 1 count as 1.
  EXPECT_EQ(plain(trimMessageContent(text("user", 5, "a"), -3)), "a");
}

}  // namespace
}  // namespace velmo::server
