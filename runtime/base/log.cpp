/*
 * Stamps each line with the local time and writes it to standard error; logf formats its text
 * first, then goes through logLine.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/files.h"

namespace velmo::base {

void logLine(std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out = stamp;
  out.append(line);
  if (out.back() != '\n') out += '\n';
  // One write per line keeps lines whole when several threads log.
  static std::mutex mu;
  std::lock_guard lock(mu);
  (void)writeAll(STDERR_FILENO, out);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measures on a copy, because vsnprintf uses up the list it is given and the second pass needs
  // args intact.
  int len = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  logLine(text);
}

}  // namespace velmo::base
