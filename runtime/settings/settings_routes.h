// GET and PUT /v1/settings: the context size and the device preference as
// the interface reads and changes them. A new context size applies from the
// next answer; so does a new device preference, which the engine manager
// learns here (and at start, from the App).
//
// registerSettingsRoutes is called once, before serving; its handlers share
// the settings store, which guards itself (settings_store.h).
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "engine/device_plan.h"
#include "http/router.h"

namespace velmo::engine {
class Manager;
}

namespace velmo::settings {

class SettingsStore;

struct SettingsRouteDependencies {
  SettingsStore& settings;
  // Told every change of the device preference; none: nobody is told.
  engine::Manager* engine = nullptr;
};

void registerSettingsRoutes(http::Router& router, const SettingsRouteDependencies& dependencies);

// What a PUT /v1/settings body asks for.
struct SettingsChange {
  int contextLength = 0;
  std::optional<engine::DevicePreference> device;  // none: keep the stored one
};

// Decodes and checks the body: "context_length" must be an allowed size;
// "device", when present, "auto" or "cpu". The error's message is the one
// the user reads.
base::Result<SettingsChange> decodeSettingsBody(std::string_view body);

}  // namespace velmo::settings
