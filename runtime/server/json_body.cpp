#include "server/json_body.h"

#include <limits>

namespace velmo::server {

namespace {

base::Error malformed(std::string_view what) {
  return base::Error("请求格式错误: " + std::string(what), base::ErrorKind::InvalidArgument);
}

const base::Json* fieldOf(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

base::Error wrongType(std::string_view key) {
  return base::Error("字段 \"" + std::string(key) + "\" 的值类型错误", base::ErrorKind::InvalidArgument);
}

base::Result<base::Json> decodeJsonObject(std::string_view body) {
  base::Result<base::Json> parsed = base::parseJson(body);
  if (!parsed) return malformed(parsed.error().message());
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return malformed("not an object");
  return parsed;
}

base::Result<base::Json> readJsonObject(http::Request& request, size_t limit) {
  base::Result<std::string> body = request.readBody(limit);
  if (!body) return body.error();
  return decodeJsonObject(*body);
}

base::Result<void> readIntField(const base::Json& object, std::string_view key, int64_t& out) {
  const base::Json* value = fieldOf(object, key);
  if (!value) return {};
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<int64_t>();
    return {};
  }
  if (value->is_number_unsigned() &&
      value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(value->get<uint64_t>());
    return {};
  }
  return wrongType(key);
}

base::Result<void> readStringField(const base::Json& object, std::string_view key, std::string& out) {
  const base::Json* value = fieldOf(object, key);
  if (!value) return {};
  if (!value->is_string()) return wrongType(key);
  out = value->get<std::string>();
  return {};
}

base::Result<void> readBoolField(const base::Json& object, std::string_view key, bool& out) {
  const base::Json* value = fieldOf(object, key);
  if (!value) return {};
  if (!value->is_boolean()) return wrongType(key);
  out = value->get<bool>();
  return {};
}

}  // namespace velmo::server
