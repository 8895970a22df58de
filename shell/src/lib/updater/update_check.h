// The update service's side of a check: the endpoint with its placeholders
// filled in, and the description it answers, read into an update when it
// offers a newer version for this platform.
//
// Description keys: "version", "notes", "pub_date", and either "url" and
// "signature" or "platforms": {"<target>-<arch>": {"url", "signature"}}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velmo::shell {

struct UpdateTarget {
  std::string target;          // "linux"
  std::string arch;            // "x86_64"
  std::string currentVersion;  // "0.1.1"
};

struct AvailableUpdate {
  std::string currentVersion;
  std::string version;
  std::string date;  // "pub_date" as given, or ""
  std::string body;  // "notes"
  std::string url;
  std::string signature;
  base::OrderedJson rawJson;
};

// {{target}}, {{arch}} and {{current_version}} replaced (URL-escaped).
std::string fillUpdateEndpoint(std::string_view endpoint, const UpdateTarget& target);

// The update a 2xx description offers, or nothing when its version is not
// newer than the running one.
base::Result<std::optional<AvailableUpdate>> readUpdateDescription(std::string_view body, const UpdateTarget& target);

// The description is not signed, so its "version" alone proves nothing: an
// old archive, validly signed, could be offered under any newer number. The
// signature's trusted comment (written by scripts/release-bundle as
// "Velmo <version> <target>-<arch>") must name exactly the offered version
// and this platform, and that signed version must be newer than the running
// one.
base::Result<void> checkSignedRelease(std::string_view trustedComment, const AvailableUpdate& update,
                                      const UpdateTarget& target);

}  // namespace velmo::shell
