// Splits the body of a server-sent event stream into lines as it arrives:
// lines end with a line feed, a carriage return before it is dropped, and a
// last line without a line feed counts at the end of the body. The buffer
// starts at 64 KiB and grows as a line needs, up to 1 MiB; a longer line is an
// error. Belongs to one stream and one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::engine {

inline constexpr size_t kSseInitialBuffer = 64 * 1024;
inline constexpr size_t kSseMaxLine = 1024 * 1024;

class SseLineReader {
 public:
  // Returns false to stop reading.
  using LineHandler = std::function<bool(std::string_view line)>;

  SseLineReader();

  // Hands each line completed by `bytes` to `onLine`. Returns false when
  // `onLine` asked to stop; an error when a line is longer than 1 MiB.
  base::Result<bool> feed(std::string_view bytes, const LineHandler& onLine);
  // The body ended: hands over a last line that had no line feed.
  base::Result<bool> finish(const LineHandler& onLine);

  size_t capacity() const { return buffer_.capacity(); }

 private:
  std::string buffer_;  // the start of a line whose end has not arrived yet
};

// The error for a line over the limit.
base::Error lineTooLongError();

}  // namespace velmo::engine
