/*
 * Two independent passes over UTF-8 text: one rebuilds it word by word and cuts it by code points,
 * the other splits an answer at its reasoning tags.
 */
#include "chats/chat_text.h"

#include "base/utf8.h"

namespace velmo::chats {

std::string titleFrom(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = base::trimLeftSpace(text.substr(i));
    i = text.size() - rest.size();
    if (rest.empty()) break;
    // Find where this word ends: the next white space code point.
    size_t end = i;
    while (end < text.size()) {
      char32_t c;
      size_t len = base::decodeRune(text, end, c);
      // UTF-8 spends two bytes or more on code points from 0x80 up, so a length of 1 there means a
      // malformed byte; it stays in the word whatever c holds.
      bool invalid = len == 1 && static_cast<unsigned char>(text[end]) >= 0x80;
      if (!invalid && base::isSpaceRune(c)) break;
      end += len;
    }
    if (!joined.empty()) joined += ' ';
    joined.append(text.substr(i, end - i));
    i = end;
  }
  size_t cut = base::runePrefixBytes(joined, kTitleLimit);
  if (cut == joined.size()) return joined;
  joined.resize(cut);
  joined += "…";
  return joined;
}

LegacyThinking splitLegacyThinking(std::string_view content) {
  static constexpr std::string_view kOpen = "<think>";
  static constexpr std::string_view kClose = "</think>";
  size_t close = content.find(kClose);
  if (close == std::string_view::npos) return {"", std::string(content), false};
  std::string_view reasoning = content.substr(0, close);
  std::string answer(content.substr(close + kClose.size()));
  // With x before the opening tag, r between the tags and y after them, the answer is xy and the
  // thinking r; with no opening tag, everything before the closing one counts as reasoning.
  if (size_t open = reasoning.find(kOpen); open != std::string_view::npos) {
    answer.insert(0, reasoning.substr(0, open));
    reasoning = reasoning.substr(open + kOpen.size());
  }
  return {std::string(base::trimSpace(reasoning)), std::string(base::trimLeftSpace(answer)), true};
}

}  // namespace velmo::chats
