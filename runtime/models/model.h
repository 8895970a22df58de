// One catalog model as the runtime shows it: the fixed catalog data plus the
// two computed flags. The JSON form is what GET /v1/models lists; its keys
// follow the declaration order and the download fields never appear in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmo::models {

struct Model {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Parameters;
  std::string Quantization;
  std::string Tier;
  std::string Recommendation;
  std::vector<std::string> Capabilities;
  bool SupportsImage = false;
  std::string VisionFilename;  // not in JSON
  std::string VisionURL;       // not in JSON
  std::string VisionSHA256;    // not in JSON
  int64_t VisionSize = 0;      // omitted from JSON when 0
  bool VisionInstalled = false;
  std::string Source;
  bool Recommended = false;
  std::string Description;
  std::string Filename;
  std::string DownloadURL;  // not in JSON
  std::string SHA256;       // not in JSON
  int64_t Size = 0;
  int64_t MinMemory = 0;
  int ContextLength = 0;
  std::string License;
  bool Installed = false;
};

base::OrderedJson modelJson(const Model& model);
base::OrderedJson modelListJson(const std::vector<Model>& models);

// Why `model` cannot go on with a chat whose history holds an image, and what
// the user can do instead; "" when it can (image support and its component
// installed).
std::string historyImageRefusal(const Model& model);

}  // namespace velmo::models
