/*
 * Keeps fields in a plain vector and scans it on each lookup, comparing names without regard to
 * ASCII case, so repeated names and their order survive.
 */
#include "http/headers.h"

#include <algorithm>

#include "base/ascii.h"

namespace velmo::http {

// The view points into fields_, so it holds only until the headers change.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (base::equalIgnoringAsciiCase(key, name)) return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::equalIgnoringAsciiCase(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields_) {
    if (base::equalIgnoringAsciiCase(key, name)) out.push_back(value);
  }
  return out;
}

// The field moves to the end: setting A in A, B, A leaves B, A.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::equalIgnoringAsciiCase(f.first, name); });
}

}  // namespace velmo::http
