/*
 * Checks decodeSettingsBody on its own, without a router or a store: which bodies it accepts and
 * what it makes of them.
 */
#include "server/settings_routes.h"

#include <gtest/gtest.h>

namespace velmo::server {
namespace {

TEST(SettingsBody, DecodesTheContextLengthAndTheDevice) {
  auto sizeOnly = decodeSettingsBody("{\"context_length\":16384}");
  ASSERT_TRUE(sizeOnly.ok());
  EXPECT_EQ(sizeOnly->contextLength, 16384);
  // A missing device stays empty instead of becoming "auto", so the caller can tell "not
  // mentioned" from a choice.
  EXPECT_EQ(sizeOnly->device, std::nullopt);
  auto cpu = decodeSettingsBody("{\"device\":\"cpu\",\"context_length\":8192}");
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(cpu->device, engine::DevicePreference::CpuOnly);
  for (const char* bad : {"{}", "{\"context_length\":true}", "{\"context_length\":8192,\"device\":\"\"}"}) {
    EXPECT_FALSE(decodeSettingsBody(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velmo::server
