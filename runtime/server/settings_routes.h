// Decoding of the settings body, apart from the handler so that tests and
// the fuzzer can reach it. The handlers are App members (settings_routes.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "engine/device_plan.h"

namespace velmo::server {

// What a PUT /v1/settings body asks for.
struct SettingsChange {
  int contextLength = 0;
  std::optional<engine::DevicePreference> device;  // none: keep the stored one
};

// Decodes and checks the body: "context_length" must be an allowed size;
// "device", when present, "auto" or "cpu". The error's message is the one
// the user reads.
base::Result<SettingsChange> decodeSettingsBody(std::string_view body);

}  // namespace velmo::server
