/*
 * Makes record ids from the kernel's random source and UTC timestamps from the system clock; the
 * two functions share no state.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace velmo::base {

std::string randomId() {
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string timestampNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buf, n);
  if (ts.tv_nsec != 0) {
    char frac[16];
    // Padding to nine digits keeps the place value: 5000000 ns becomes ".005000000", trimmed to
    // ".005". As tv_nsec is not 0 here, the trimming stops at a nonzero digit.
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace velmo::base
