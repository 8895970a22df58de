/*
 * Serves the settings over HTTP and keeps the engine manager in step with them. A PUT is decoded
 * into a SettingsChange, saved by the store, passed on to the engine and answered with what the
 * store then holds; a failure at any step ends the request before the next one.
 */
#include "settings/settings_routes.h"

#include "base/json_fields.h"
#include "engine/manager.h"
#include "http/json_response.h"
#include "settings/settings_store.h"

namespace velmo::settings {

namespace {

constexpr std::string_view kBadContextLength = "上下文大小仅支持 8K、16K、32K 或 64K";
constexpr std::string_view kBadDevice = "推理设备仅支持“自动”或“仅用 CPU”";

base::OrderedJson settingsJson(const SettingsStore& settings) {
  base::OrderedJson body;
  body["context_length"] = settings.get();
  body["device"] = engine::devicePreferenceName(settings.devicePreference());
  return body;
}

}  // namespace

base::Result<SettingsChange> decodeSettingsBody(std::string_view body) {
  base::Result<base::Json> object = base::decodeJsonObject(body);
  if (!object) return base::Error(std::string(kBadContextLength), base::ErrorKind::InvalidArgument);
  int64_t contextLength = 0;  // a missing key leaves 0, which no size allows
  if (!base::readIntField(*object, "context_length", contextLength) || !isAllowedContextLength(contextLength)) {
    return base::Error(std::string(kBadContextLength), base::ErrorKind::InvalidArgument);
  }
  // Narrowing is done only after the check on the 64-bit number: 4294975488 cast first would turn
  // into 8192 and pass.
  SettingsChange change{static_cast<int>(contextLength), std::nullopt};
  if (object->contains("device")) {
    std::string name;
    // A value that cannot be read as a string and a name that does not parse both leave
    // change.device empty, so one check refuses both. An absent key skips this block, and the
    // empty device then means no change.
    if (base::readStringField(*object, "device", name)) change.device = engine::parseDevicePreference(name);
    if (!change.device) return base::Error(std::string(kBadDevice), base::ErrorKind::InvalidArgument);
  }
  return change;
}

namespace {

void getSettings(const SettingsStore& settings, http::ResponseWriter& writer) {
  http::writeJson(writer, 200, settingsJson(settings));
}

void updateSettings(const SettingsRouteDependencies& dependencies, http::ResponseWriter& writer,
                    http::Request& request) {
  base::Result<std::string> body = request.readBody(http::kDefaultBodyLimit);
  base::Result<SettingsChange> change =
      body ? decodeSettingsBody(*body) : base::Error(std::string(kBadContextLength));
  if (!change) {
    http::writeError(writer, 400, change.error().message());
    return;
  }
  SettingsStore& settings = dependencies.settings;
  if (!settings.set(change->contextLength, change->device)) {
    http::writeError(writer, 500, "保存本地设置失败");
    return;
  }
  // Told only after the save succeeded, so the engine never gets a preference that was refused. A
  // PUT without "device" passes the stored preference again.
  if (dependencies.engine) dependencies.engine->setDevicePreference(settings.devicePreference());
  http::writeJson(writer, 200, settingsJson(settings));
}

}  // namespace

void registerSettingsRoutes(http::Router& router, const SettingsRouteDependencies& dependencies) {
  // The lambda copies the struct, but that holds a reference and a pointer: the store and the
  // engine manager must outlive the router.
  router.handle("GET", "/v1/settings", [dependencies](http::ResponseWriter& w, http::Request&) {
    getSettings(dependencies.settings, w);
  });
  router.handle("PUT", "/v1/settings", [dependencies](http::ResponseWriter& w, http::Request& r) {
    updateSettings(dependencies, w, r);
  });
}

}  // namespace velmo::settings
