#include "engine/chat_request.h"

#include "engine/reasoning.h"

namespace velmo::engine {

namespace {

base::Json partJson(const ContentPart& part) {
  base::Json out = base::Json::object();
  out["type"] = part.type;
  if (!part.text.empty()) out["text"] = part.text;
  if (part.imageURL) out["image_url"] = base::Json{{"url", part.imageURL->url}};
  return out;
}

base::Json messageJson(const Message& message) {
  base::Json out = base::Json::object();
  out["role"] = message.role;
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    out["content"] = *text;
  } else {
    base::Json parts = base::Json::array();
    for (const auto& part : std::get<std::vector<ContentPart>>(message.content)) parts.push_back(partJson(part));
    out["content"] = std::move(parts);
  }
  return out;
}

}  // namespace

std::string completionRequestBody(const std::string& modelID, const std::vector<Message>& messages) {
  base::Json body = base::Json::object();  // keys are written in sorted order
  // Qwen3.5 models answer directly; their template skips thinking on request.
  if (lowerASCII(modelID).rfind("qwen3.5-", 0) == 0) {
    body["chat_template_kwargs"] = base::Json{{"enable_thinking", false}};
  }
  body["max_tokens"] = kMaxAnswerTokens;
  base::Json list = base::Json::array();
  for (const auto& message : messages) list.push_back(messageJson(message));
  body["messages"] = std::move(list);
  body["model"] = modelID;
  body["stream"] = true;
  body["temperature"] = 0.6;
  body["top_p"] = 0.95;
  return base::encodeJson(body);
}

}  // namespace velmo::engine
