// Tells when a growing text already settles what a document keeps of it.
// A document keeps at most 64 KiB of its trimmed text (truncateDocument), so
// once the trimmed form of a prefix is longer than that, whatever follows
// cannot change the result and readers may stop early. Header-only: the
// office readers and the PDF helper program both use it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.h"

namespace velmo::documents {

// Some bytes beyond the 64 KiB kept, so the character boundary where the cut
// falls is decided by bytes already read.
inline constexpr size_t kSettledTextBytes = 65536 + 8;

class SettledText {
 public:
  // `text` is valid UTF-8 and extends the text of the previous call. The
  // scan resumes where the previous call stopped, so a text that grows in
  // many small steps costs linear time in all.
  bool settled(std::string_view text) {
    if (text.size() <= kSettledTextBytes) return false;
    if (!leadFound_) {
      std::string_view rest = base::trimLeftSpace(text.substr(scanned_));
      scanned_ = text.size() - rest.size();
      if (rest.empty()) return false;
      leadFound_ = true;
      lead_ = scanned_;
      // Content must reach past the lead plus the limit; look from there.
      scanned_ = lead_ + kSettledTextBytes - 1;
    }
    if (text.size() <= scanned_) return false;
    if (!aligned_) {  // start at the character holding that point
      while (scanned_ > lead_ && isContinuation(text, scanned_)) --scanned_;
      aligned_ = true;
    }
    std::string_view rest = base::trimLeftSpace(text.substr(scanned_));
    if (!rest.empty()) return true;
    scanned_ = text.size();
    return false;
  }

 private:
  static bool isContinuation(std::string_view text, size_t at) {
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  }

  bool leadFound_ = false;
  bool aligned_ = false;
  size_t lead_ = 0;     // bytes of leading white space
  size_t scanned_ = 0;  // bytes known to hold nothing that settles the text
};

}  // namespace velmo::documents
