/*
 * Builds the JSON form of models: the list function converts each entry through the single-model
 * function and keeps the vector's order.
 */
#include "models/model.h"

namespace velmo::models {

base::OrderedJson modelJson(const Model& model) {
  base::OrderedJson out;
  out["id"] = model.ID;
  out["name"] = model.Name;
  out["provider"] = model.Provider;
  out["parameters"] = model.Parameters;
  out["quantization"] = model.Quantization;
  out["tier"] = model.Tier;
  out["recommendation"] = model.Recommendation;
  out["capabilities"] = model.Capabilities;
  out["supports_image"] = model.SupportsImage;
  // A reader has to take a missing key as zero; the two vision flags around it are written even
  // when false.
  if (model.VisionSize != 0) out["vision_size"] = model.VisionSize;
  out["vision_installed"] = model.VisionInstalled;
  out["source"] = model.Source;
  out["recommended"] = model.Recommended;
  out["description"] = model.Description;
  out["filename"] = model.Filename;
  out["size"] = model.Size;
  out["min_memory"] = model.MinMemory;
  out["context_length"] = model.ContextLength;
  out["license"] = model.License;
  out["installed"] = model.Installed;
  return out;
}

base::OrderedJson modelListJson(const std::vector<Model>& models) {
  // Starting from an explicit array makes an empty vector come out as [] instead of null.
  base::OrderedJson list = base::OrderedJson::array();
  for (const Model& model : models) list.push_back(modelJson(model));
  return list;
}

}  // namespace velmo::models
