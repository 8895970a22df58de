// Arbitrary bytes as the body of a question: decoding must fail cleanly or
// give uploads whose base64 decodes without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "server/attachments.h"
#include "server/question_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto question = velmo::server::decodeQuestionRequest(body);
  if (!question) return 0;
  for (auto& upload : question->uploads) {
    velmo::server::uploadBaseName(upload.name);
    velmo::base::decodeBase64InPlace(upload.data);
  }
  return 0;
}
