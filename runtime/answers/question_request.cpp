#include "answers/question_request.h"

#include <simdjson.h>

#include <cstring>
#include <optional>

#include "base/json_fields.h"

namespace velmo::answers {

namespace ondemand = simdjson::ondemand;
using base::Result;

const size_t kQuestionBodyPadding = simdjson::SIMDJSON_PADDING;

namespace {

// The fields of an upload lie inside the body's object and the list (the
// older single upload lies a level higher; counting it as deep is harmless).
constexpr int kUploadFieldDepth = 3;

base::Error malformed() { return base::Error("请求格式错误", base::ErrorKind::InvalidArgument); }

// The value's own JSON text: the on-demand parser's token also holds the
// white space up to the next token.
std::string_view tokenOf(ondemand::value& value) {
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

std::optional<ondemand::json_type> typeOf(ondemand::value& value) {
  ondemand::json_type type;
  if (value.type().get(type)) return std::nullopt;
  return type;
}

// A string field; null leaves `out` as it is.
Result<void> readString(ondemand::value& value, std::string& out) {
  std::optional<ondemand::json_type> type = typeOf(value);
  if (type == ondemand::json_type::null) return {};
  if (type != ondemand::json_type::string) return malformed();
  Result<std::string> text = base::decodeJsonString(tokenOf(value));
  if (!text) return malformed();
  out = std::move(*text);
  return {};
}

// The base64 text of an upload, left in the body unless it holds escapes.
Result<void> readData(ondemand::value& value, AttachmentUpload& upload) {
  std::optional<ondemand::json_type> type = typeOf(value);
  if (type == ondemand::json_type::null) return {};
  if (type != ondemand::json_type::string) return malformed();
  std::string_view token = tokenOf(value);
  if (token.size() < 2) return malformed();
  std::string_view inner = token.substr(1, token.size() - 2);
  // Bytes other than base64's fail its decoding later; an unescaped line
  // break, which base64 would skip, makes the JSON itself invalid.
  auto absent = [&](char c) { return std::memchr(inner.data(), c, inner.size()) == nullptr; };
  if (absent('\\') && absent('\n') && absent('\r')) {
    upload.data = inner;
    upload.unescaped.reset();
    return {};
  }
  Result<std::string> text = base::decodeJsonString(token);
  if (!text) return malformed();
  upload.unescaped = std::make_unique<std::string>(std::move(*text));
  upload.data = *upload.unescaped;
  return {};
}

// Calls visit(key, value) for each field of `object`, up to the first failure.
template <typename Visit>
Result<void> forEachField(ondemand::object& object, Visit visit) {
  for (auto field : object) {
    std::string_view key;
    ondemand::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return malformed();
    if (Result<void> visited = visit(key, value); !visited) return visited;
  }
  return {};
}

// Calls visit(value) for each element of `array`, up to the first failure.
template <typename Visit>
Result<void> forEachElement(ondemand::array& array, Visit visit) {
  for (auto element : array) {
    ondemand::value value;
    if (element.get(value)) return malformed();
    if (Result<void> visited = visit(value); !visited) return visited;
  }
  return {};
}

// Any value, walked so that the whole body is known to be valid JSON.
// `depth`: the objects and arrays around the value. The walk recurses once
// per level, so it stops at base::kMaxJsonDepth.
Result<void> skipValue(ondemand::value& value, int depth) {
  std::optional<ondemand::json_type> type = typeOf(value);
  if (!type) return malformed();
  switch (*type) {
    case ondemand::json_type::object: {
      ondemand::object object;
      if (depth >= base::kMaxJsonDepth || value.get_object().get(object)) return malformed();
      return forEachField(object,
                          [depth](std::string_view, ondemand::value& inner) { return skipValue(inner, depth + 1); });
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      if (depth >= base::kMaxJsonDepth || value.get_array().get(array)) return malformed();
      return forEachElement(array, [depth](ondemand::value& inner) { return skipValue(inner, depth + 1); });
    }
    case ondemand::json_type::string: {
      std::string ignored;
      return readString(value, ignored);
    }
    case ondemand::json_type::number: {
      ondemand::number number;
      return value.get_number().get(number) ? malformed() : Result<void>();
    }
    case ondemand::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag) ? malformed() : Result<void>();
    }
    case ondemand::json_type::null: {
      bool isNull = false;
      return value.is_null().get(isNull) || !isNull ? malformed() : Result<void>();
    }
  }
  return malformed();
}

// One upload object; null is an upload without any field.
Result<AttachmentUpload> readUpload(ondemand::value& value) {
  AttachmentUpload upload;
  std::optional<ondemand::json_type> type = typeOf(value);
  if (type == ondemand::json_type::null) return upload;
  if (type != ondemand::json_type::object) return malformed();
  ondemand::object object;
  if (value.get_object().get(object)) return malformed();
  Result<void> read = forEachField(object, [&](std::string_view key, ondemand::value& inner) {
    return key == "name"         ? readString(inner, upload.name)
           : key == "media_type" ? readString(inner, upload.mediaType)
           : key == "data"       ? readData(inner, upload)
                                 : skipValue(inner, kUploadFieldDepth);
  });
  if (!read) return read.error();
  return upload;
}

Result<void> readUploads(ondemand::value& value, std::vector<AttachmentUpload>& uploads) {
  uploads.clear();  // a repeated key counts with its last value
  std::optional<ondemand::json_type> type = typeOf(value);
  if (type == ondemand::json_type::null) return {};
  if (type != ondemand::json_type::array) return malformed();
  ondemand::array array;
  if (value.get_array().get(array)) return malformed();
  return forEachElement(array, [&](ondemand::value& inner) -> Result<void> {
    Result<AttachmentUpload> upload = readUpload(inner);
    if (!upload) return upload.error();
    uploads.push_back(std::move(*upload));
    return {};
  });
}

// The fields of the body's object into `question`.
Result<void> readQuestion(ondemand::object& object, QuestionRequest& question) {
  // The older single "attachment", which counts only without a list.
  std::vector<AttachmentUpload> single;
  Result<void> read = forEachField(object, [&](std::string_view key, ondemand::value& value) -> Result<void> {
    if (key == "content") return readString(value, question.content);
    if (key == "model") return readString(value, question.model);
    if (key == "attachments") return readUploads(value, question.uploads);
    if (key != "attachment") return skipValue(value, 1);
    bool isNull = typeOf(value) == ondemand::json_type::null;
    Result<AttachmentUpload> upload = readUpload(value);
    if (!upload) return upload.error();
    single.clear();
    if (!isNull) single.push_back(std::move(*upload));
    return {};
  });
  if (!read) return read;
  if (question.uploads.empty()) question.uploads = std::move(single);
  return {};
}

}  // namespace

Result<QuestionRequest> decodeQuestionRequest(http::RawBody body) {
  QuestionRequest question;
  question.body = std::move(body);
  if (question.body.capacity() < question.body.size() + kQuestionBodyPadding) return malformed();
  ondemand::parser parser;
  ondemand::document doc;
  if (parser.iterate(question.body.data(), question.body.size(), question.body.capacity()).get(doc)) {
    return malformed();
  }
  ondemand::json_type type;
  if (doc.type().get(type)) return malformed();
  if (type == ondemand::json_type::null) {
    // `null` counts as an empty object.
    bool isNull = false;
    if (doc.is_null().get(isNull) || !isNull) return malformed();
  } else {
    ondemand::object object;
    if (type != ondemand::json_type::object || doc.get_object().get(object)) return malformed();
    if (Result<void> read = readQuestion(object, question); !read) return read.error();
  }
  // Anything but white space after the value.
  const char* rest = nullptr;
  if (!doc.current_location().get(rest)) return malformed();
  return question;
}

}  // namespace velmo::answers
