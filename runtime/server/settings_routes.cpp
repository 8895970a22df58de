// GET and PUT /v1/settings. A new context size applies from the next answer.
#include "server/app.h"
#include "server/json_body.h"
#include "server/json_response.h"
#include "server/settings_routes.h"

namespace velmo::server {

namespace {

constexpr std::string_view kBadContextLength = "上下文大小仅支持 8K、16K、32K 或 64K";

// GET and PUT answer with this same object, so a client can read the size in force from either.
base::OrderedJson settingsJson(int contextLength) {
  base::OrderedJson body;
  body["context_length"] = contextLength;
  return body;
}

}  // namespace

base::Result<int64_t> decodeSettingsBody(std::string_view body) {
  base::Result<base::Json> object = decodeJsonObject(body);
  if (!object) return object.error();
  int64_t contextLength = 0;  // a missing key leaves 0, which no size allows
  if (base::Result<void> field = readIntField(*object, "context_length", contextLength); !field) {
    return field.error();
  }
  return contextLength;
}

void App::getSettings(http::ResponseWriter& writer, http::Request&) {
  writeJSON(writer, 200, settingsJson(settings_->get()));
}

void App::updateSettings(http::ResponseWriter& writer, http::Request& request) {
  base::Result<std::string> body = request.readBody(http::kDefaultBodyLimit);
  base::Result<int64_t> contextLength =
      body ? decodeSettingsBody(*body) : base::Result<int64_t>(body.error());
  // The size is read only if decoding succeeded. An unreadable body, broken JSON, a missing key
  // and a size such as 9000 all end in the same 400 and text.
  if (!contextLength || !isAllowedContextLength(*contextLength)) {
    writeError(writer, 400, kBadContextLength);
    return;
  }
  // The cast loses nothing, because the check above let only sizes up to 65536 through.
  if (!settings_->set(static_cast<int>(*contextLength))) {
    writeError(writer, 500, "保存本地设置失败");
    return;
  }
  // The size is read back from the store, so if another PUT lands in between, this response shows
  // that later size.
  writeJSON(writer, 200, settingsJson(settings_->get()));
}

}  // namespace velmo::server
