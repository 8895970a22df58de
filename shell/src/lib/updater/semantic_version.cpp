/*
 * Parses version strings and orders them. SemanticVersion::parse cuts the text from the back,
 * build metadata first, then the pre-release, then the three numbers, and gives up at the first
 * part that breaks a rule. compare relies on what parse refused: numeric identifiers carry no
 * leading zeros, so it can order them without converting them.
 */
#include "lib/updater/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace velmo::shell {

namespace {

bool isNumeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  // No leading zeros, as the rules require.
  if (!isNumeric(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 2^64 - 1 ends here as an error instead of wrapping to a small one.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "", "2" and an empty text gives one empty part; the
// checks in parse then refuse them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string_view::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool isIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

int compareIdentifiers(const std::string& a, const std::string& b) {
  bool numericA = isNumeric(a), numericB = isNumeric(b);
  if (numericA && numericB) {
    // More digits mean a larger number: "9" is below "10", which a plain text comparison would
    // reverse. This holds for numbers too long for uint64_t as well.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  if (numericA != numericB) return numericA ? -1 : 1;  // numbers sort first
  return a.compare(b);
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut first because it may hold a dash: in "1.0.0+a-b" the dash search below
  // would otherwise find a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!isIdentifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion version;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!isIdentifier(part) || (isNumeric(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      version.preRelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = parseNumber(numbers[0]), minor = parseNumber(numbers[1]), patch = parseNumber(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.preRelease.empty() || b.preRelease.empty()) {
    if (a.preRelease.empty() == b.preRelease.empty()) return 0;
    return a.preRelease.empty() ? 1 : -1;  // a release is above its pre-releases
  }
  size_t common = std::min(a.preRelease.size(), b.preRelease.size());
  for (size_t i = 0; i < common; ++i) {
    // The first difference decides: for "beta.2" and "beta.11", "beta" is equal, then "2" is
    // shorter than "11", so beta.2 is lower.
    if (int order = compareIdentifiers(a.preRelease[i], b.preRelease[i])) return order;
  }
  if (a.preRelease.size() == b.preRelease.size()) return 0;
  // With all shared identifiers equal, the longer list wins: "beta" is below "beta.1".
  return a.preRelease.size() < b.preRelease.size() ? -1 : 1;
}

}  // namespace velmo::shell
