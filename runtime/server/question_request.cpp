/*
 * Turns the JSON text of a question into a QuestionRequest. The body is parsed whole, then
 * takeString moves each wanted string out of the tree, takeUpload doing so for one upload, and the
 * first field of the wrong type ends the decoding with an InvalidArgument error.
 */
#include "server/question_request.h"

#include "server/json_body.h"

namespace velmo::server {

using base::Json;
using base::Result;

namespace {

base::Error malformed() { return base::Error("请求格式错误", base::ErrorKind::InvalidArgument); }

// Moves a string field out of `object`; absent or null leaves `out` empty.
Result<void> takeString(Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return malformed();
  out = std::move(it->get_ref<std::string&>());
  return {};
}

Result<AttachmentUpload> takeUpload(Json& value) {
  AttachmentUpload upload;
  // A null counts as an upload with empty fields. Inside the "attachments" list such an element is
  // still added; only the single form filters it out.
  if (value.is_null()) return upload;
  if (!value.is_object()) return malformed();
  // All three fields are taken before the first result is looked at; on an error the half-filled
  // upload is dropped.
  for (auto r : {takeString(value, "name", upload.name), takeString(value, "media_type", upload.mediaType),
                 takeString(value, "data", upload.data)}) {
    if (!r) return r.error();
  }
  return upload;
}

}  // namespace

Result<QuestionRequest> decodeQuestionRequest(std::string body) {
  Result<Json> parsed = decodeJsonObject(body);
  std::string().swap(body);  // the parsed copy is all that is needed from here on
  if (!parsed) return parsed.error();
  Json& object = *parsed;

  QuestionRequest question;
  for (auto r : {takeString(object, "content", question.content), takeString(object, "model", question.model)}) {
    if (!r) return r.error();
  }
  if (auto list = object.find("attachments"); list != object.end() && !list->is_null()) {
    if (!list->is_array()) return malformed();
    for (Json& element : *list) {
      Result<AttachmentUpload> upload = takeUpload(element);
      if (!upload) return upload.error();
      question.uploads.push_back(std::move(*upload));
    }
  }
  // The single form is decoded even when the list already gave uploads, so a malformed one fails
  // the request although its content would not be used.
  if (auto single = object.find("attachment"); single != object.end()) {
    Result<AttachmentUpload> upload = takeUpload(*single);
    if (!upload) return upload.error();
    if (question.uploads.empty() && !single->is_null()) question.uploads.push_back(std::move(*upload));
  }
  return question;
}

}  // namespace velmo::server
