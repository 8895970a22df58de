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
  std::string id;
  std::string name;
  std::string provider;
  std::string parameters;
  std::string quantization;
  std::string tier;
  std::string recommendation;
  std::vector<std::string> capabilities;
  bool supportsImage = false;
  std::string visionFilename;  // not in JSON
  std::string visionUrl;       // not in JSON
  std::string visionSha256;    // not in JSON
  int64_t visionSize = 0;      // omitted from JSON when 0
  bool visionInstalled = false;
  std::string source;
  bool recommended = false;
  std::string description;
  std::string filename;
  std::string downloadUrl;  // not in JSON
  std::string sha256;       // not in JSON
  int64_t size = 0;
  int64_t minMemory = 0;
  int contextLength = 0;
  std::string license;
  bool installed = false;
  // What unfinished downloads of the missing files left on disk, which the
  // next download goes on from; omitted from JSON when 0.
  int64_t keptBytes = 0;
};

base::OrderedJson modelJson(const Model& model);
base::OrderedJson modelListJson(const std::vector<Model>& models);

// Why `model` cannot go on with a chat whose history holds an image, and what
// the user can do instead; "" when it can (image support and its component
// installed).
std::string historyImageRefusal(const Model& model);

}  // namespace velmo::models
