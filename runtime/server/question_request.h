// The body of POST /v1/chats/{id}/messages: the question, the chosen model
// and up to 60 MiB of uploads as base64 inside JSON. The base64 texts are
// moved out of the parsed JSON, never copied, so that a large question costs
// about twice its body size in memory at the peak.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::server {

inline constexpr size_t kQuestionBodyLimit = 60 * 1024 * 1024;

struct AttachmentUpload {
  std::string name;
  std::string mediaType;
  std::string data;  // base64 as sent
};

struct QuestionRequest {
  std::string content;
  std::string model;
  // "attachments", or the older single "attachment" when that list is empty.
  std::vector<AttachmentUpload> uploads;
};

// Consumes `body`. Fails for anything but a JSON object of the expected shape
// (unknown keys and nulls are fine).
base::Result<QuestionRequest> decodeQuestionRequest(std::string body);

}  // namespace velmo::server
