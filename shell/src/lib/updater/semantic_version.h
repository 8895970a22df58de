// Semantic versions ("0.1.2", "1.0.0-beta.2+build.5"), compared by the
// semantic-versioning rules: numbers, then a release above its pre-releases,
// build metadata ignored. An update is offered only for a greater version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::shell {

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> preRelease;  // dot-separated identifiers

  // nullopt for anything that is not a semantic version. A leading "v" is
  // accepted, as release tags often carry one.
  static std::optional<SemanticVersion> parse(std::string_view text);
};

// <0, 0 or >0 as a is lower than, equal to or greater than b.
int compare(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace velmo::shell
