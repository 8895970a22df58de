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
  base::OrderedJson list = base::OrderedJson::array();
  for (const Model& model : models) list.push_back(modelJson(model));
  return list;
}

std::string historyImageRefusal(const Model& model) {
  if (!model.SupportsImage) return "该模型不支持图片：此会话中有图片，请选择支持图片的模型继续，或开始新会话";
  if (!model.VisionInstalled) {
    return "图片识别组件尚未下载：此会话中有图片，请在模型页为该模型补全图片能力，或选择其他支持图片的模型，"
           "也可以开始新会话";
  }
  return "";
}

}  // namespace velmo::models
