// Writes the attachment type table (base/attachment_types.h) as the web
// interface's JSON file: velmo-attachment-types-json <path>, or to standard
// output without one. The build target web-attachment-types runs it on
// web/src/lib/attachmentTypes.json.
#include <cstdio>
#include <string>

#include "base/attachment_types.h"
#include "base/files.h"

int main(int argc, char** argv) {
  std::string json = velmo::base::attachmentTypesJson();
  if (argc < 2) return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() ? 0 : 1;
  auto written = velmo::base::writeFileAtomic(argv[1], json, 0644);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
