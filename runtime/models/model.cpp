/*
 * Turns catalog models into the ordered JSON of the model list and words the refusal when a chat
 * with images cannot go on. It reads only the Model passed in, so the installed flags and kept
 * bytes must be filled in beforehand, as Store::list does.
 */
#include "models/model.h"

namespace velmo::models {

base::OrderedJson modelJson(const Model& model) {
  base::OrderedJson out;
  out["id"] = model.id;
  out["name"] = model.name;
  out["provider"] = model.provider;
  out["parameters"] = model.parameters;
  out["quantization"] = model.quantization;
  out["tier"] = model.tier;
  out["recommendation"] = model.recommendation;
  out["capabilities"] = model.capabilities;
  out["supports_image"] = model.supportsImage;
  if (model.visionSize != 0) out["vision_size"] = model.visionSize;
  out["vision_installed"] = model.visionInstalled;
  out["source"] = model.source;
  out["recommended"] = model.recommended;
  out["description"] = model.description;
  out["filename"] = model.filename;
  out["size"] = model.size;
  out["min_memory"] = model.minMemory;
  out["context_length"] = model.contextLength;
  out["license"] = model.license;
  out["installed"] = model.installed;
  if (model.keptBytes != 0) out["kept_bytes"] = model.keptBytes;
  return out;
}

base::OrderedJson modelListJson(const std::vector<Model>& models) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const Model& model : models) list.push_back(modelJson(model));
  return list;
}

std::string historyImageRefusal(const Model& model) {
  // Support is tested first because the store leaves visionInstalled false for a model without
  // image support, which would otherwise be told to download a component.
  if (!model.supportsImage) return "该模型不支持图片：此会话中有图片，请选择支持图片的模型继续，或开始新会话";
  if (!model.visionInstalled) {
    return "图片识别组件尚未下载：此会话中有图片，请在模型页为该模型补全图片能力，或选择其他支持图片的模型，"
           "也可以开始新会话";
  }
  return "";
}

}  // namespace velmo::models
