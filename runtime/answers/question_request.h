// The body of POST /v1/chats/{id}/messages: the question, the chosen model
// and up to 60 MiB of uploads as base64 inside JSON. The body is read with
// simdjson's on-demand parser, which builds no tree: the uploads' base64
// texts stay where they are in the body (a view into it), so that they can
// be decoded straight into their files and the body freed afterwards. A large
// question so costs about its body's size in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace velmo::answers {

inline constexpr size_t kQuestionBodyLimit = 60 * 1024 * 1024;
// Spare bytes the parser needs after the body.
extern const size_t kQuestionBodyPadding;

struct AttachmentUpload {
  std::string name;
  std::string mediaType;
  // The base64 text: a view into the question's body, or into `unescaped`
  // when the client wrote JSON escapes inside it.
  std::string_view data;
  std::unique_ptr<std::string> unescaped;
};

struct QuestionRequest {
  std::string content;
  std::string model;
  // "attachments", or the older single "attachment" when that list is empty.
  std::vector<AttachmentUpload> uploads;
  // The body the uploads point into; released once they are stored.
  http::RawBody body;
};

// Takes the body (read with kQuestionBodyPadding spare bytes). Fails for
// anything but one JSON object of the expected shape (unknown keys and nulls
// are fine, trailing white space too).
base::Result<QuestionRequest> decodeQuestionRequest(http::RawBody body);

}  // namespace velmo::answers
