// What the answer stream hands to Manager::chat and what it gets back: the
// conversation in the shape of the OpenAI-compatible chat-completions request
// that llama-server reads, and the pieces of output (answer text and model
// thinking) delivered while the answer streams.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velmo::engine {

// An image sent inline as a data URL, "data:<media type>;base64,<standard
// padded base64>": either given whole in `url`, or read from `filePath` and
// encoded straight into the request as it is written, so that a large image
// is read and encoded once and never held as a separate URL.
struct ImageUrl {
  std::string url;
  std::string mediaType;
  std::string filePath;
};

struct ContentPart {
  std::string type;  // "text" or "image_url"
  std::string text;  // omitted from the request when empty
  std::optional<ImageUrl> imageUrl;  // omitted when none

  static ContentPart textPart(std::string text) { return {"text", std::move(text), std::nullopt}; }
  static ContentPart imagePart(std::string dataUrl) {
    return {"image_url", "", ImageUrl{std::move(dataUrl), "", ""}};
  }
  static ContentPart imageFilePart(std::string mediaType, std::string filePath) {
    return {"image_url", "", ImageUrl{"", std::move(mediaType), std::move(filePath)}};
  }
};

struct Message {
  std::string role;  // "user" or "assistant"
  // A plain string, or a list of parts (text and images); the caller decides
  // per message.
  std::variant<std::string, std::vector<ContentPart>> content;
};

// Waiting in line for the engine (see EngineQueue), as the answer stream
// hears of it. Optional, each.
struct QueueHooks {
  // Runs once before waiting when another chat's answer holds or awaits the engine.
  std::function<void()> onQueued;
  // Runs when the turn has come after waiting.
  std::function<void()> onTurn;
  // Ends the wait (not a running answer): the client went away.
  base::ContextPtr waitEnds;
};

struct ChatRequest {
  std::string modelId;     // catalog id; also decides the thinking handling
  std::string modelPath;   // the model file
  std::string visionPath;  // the image projector; empty without one
  int contextLength = 0;   // the runtime's context-length setting
  std::vector<Message> messages;  // the conversation as sent, oldest first

  // For the engine's prompt state (see PromptSlot); left empty, none is kept.
  std::string chatId;
  std::string modelIdentity;            // the model file's catalog SHA-256
  std::vector<std::string> messageIds;  // the chat messages in `messages`, in order
  std::string answerId;                 // the answer being written

  QueueHooks queue;
};

// One piece of output. At least one of the texts is non-empty; when both are,
// the thinking came first in the model's output.
struct Delta {
  std::string content;
  std::string thinking;
};

// The caller's sink. Called on the thread that called Chat, in stream order,
// never after Chat returned. An error stops the stream and Chat returns it.
using DeltaSink = std::function<base::Result<void>(const Delta&)>;

// Largest number of tokens one answer may have.
inline constexpr int kMaxAnswerTokens = 2048;

// The request body with its keys in sorted order: chat_template_kwargs (only
// for "qwen3.5-" models, which then answer without thinking), max_tokens,
// messages, model, return_progress, stream, temperature, top_p. Plain JSON, without the HTML
// escapes of the runtime's own answers. Fails with "读取会话图片失败" when an
// image file cannot be read.
base::Result<std::string> completionRequestBody(const std::string& modelId, const std::vector<Message>& messages);

}  // namespace velmo::engine
