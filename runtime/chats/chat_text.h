// Text rules of the chat store: the title a chat takes from its first
// question, and the split of reasoning that older versions stored inline in
// an answer ("<think>…</think>answer"). Pure functions, no state.
#pragma once

#include <string>
#include <string_view>

namespace velmo::chats {

inline constexpr std::string_view kNewChatTitle = "新会话";
inline constexpr std::string_view kImageChatTitle = "图片对话";
inline constexpr size_t kTitleLimit = 24;  // code points before the "…"

// White-space runs collapsed to single spaces, ends trimmed, cut to 24 code
// points followed by "…" when longer.
std::string titleFrom(std::string_view text);

struct LegacyThinking {
  std::string thinking;
  std::string answer;
  bool found = false;  // false: no "</think>", the content stays as it is
};

LegacyThinking splitLegacyThinking(std::string_view content);

}  // namespace velmo::chats
