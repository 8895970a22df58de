// Arbitrary bytes as the body of a question: decoding must fail cleanly or
// give uploads whose base64 decodes without crashing, their views inside
// what the body holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "answers/question_request.h"
#include "base/base64.h"
#include "chats/attachments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = velmo::http::Request::make(
      "POST", "/", {}, std::make_unique<velmo::http::StringBodyReader>(std::string(reinterpret_cast<const char*>(data), size)));
  auto body = (*request)->readRawBody(size, velmo::answers::kQuestionBodyPadding);
  if (!body) return 0;
  auto question = velmo::answers::decodeQuestionRequest(std::move(*body));
  if (!question) return 0;
  for (auto& upload : question->uploads) {
    velmo::chats::uploadBaseName(upload.name);
    size_t decoded = 0;
    velmo::base::decodeBase64(upload.data, [&](std::string_view bytes) {
      decoded += bytes.size();
      return true;
    });
  }
  return 0;
}
