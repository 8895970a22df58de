/*
 * Tests the settings routes on a bare router, without a whole App. The fixture opens a settings
 * store in a temporary home and registers the routes with it and an engine manager, and the tests
 * then send PUT and GET requests through that router. They compare each answer, the settings read
 * back afterwards and the text of settings.json. The decoder of the request body is also tested
 * directly.
 */
#include "settings/settings_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "engine/manager.h"
#include "settings/settings_store.h"
#include "support/handler_call.h"
#include "support/temp_dir.h"

namespace velmo::settings {
namespace {

TEST(SettingsBody, DecodesTheContextLengthAndTheDevice) {
  auto sizeOnly = decodeSettingsBody("{\"context_length\":16384}");
  ASSERT_TRUE(sizeOnly.ok());
  EXPECT_EQ(sizeOnly->contextLength, 16384);
  // No device in the body leaves the optional empty, which is what lets the route keep the stored
  // preference.
  EXPECT_EQ(sizeOnly->device, std::nullopt);
  auto cpu = decodeSettingsBody("{\"device\":\"cpu\",\"context_length\":8192}");
  ASSERT_TRUE(cpu.ok());
  EXPECT_EQ(cpu->device, engine::DevicePreference::CpuOnly);
  for (const char* bad : {"{}", "{\"context_length\":true}", "{\"context_length\":8192,\"device\":\"\"}"}) {
    EXPECT_FALSE(decodeSettingsBody(bad).ok()) << bad;
  }
}

using testing::Response;

class SettingsRoutes : public ::testing::Test {
 protected:
  // The store has to be moved into settings_ before the routes are registered, because
  // registration dereferences it. A store that cannot be opened ends SetUp before that.
  void SetUp() override {
    auto store = newSettingsStore(home_.file("settings.json"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    settings_ = std::move(*store);
    registerSettingsRoutes(router_, {*settings_, engine_.get()});
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::callRouter(router_, method, path, body);
  }

  testing::TempDir home_;
  // This initializer reads home_, so home_ must stay declared above it. The file it names does not
  // exist; the routes get a manager that has no engine to run.
  std::shared_ptr<engine::Manager> engine_ =
      engine::Manager::create(home_.file("no-such-llama-server"), home_.path());
  std::unique_ptr<SettingsStore> settings_;
  // Declared last and so destroyed first, before the store and the engine manager its routes were
  // registered with. The manager is passed as a raw pointer and stays owned by the fixture.
  http::Router router_;
};

// One store serves all the rows, so each depends on the settings the earlier ones left.
TEST_F(SettingsRoutes, UpdatesSettingsOnlyWithAllowedValues) {
  const std::string badSize = "{\"error\":\"上下文大小仅支持 8K、16K、32K 或 64K\"}\n";
  const std::string badDevice = "{\"error\":\"推理设备仅支持“自动”或“仅用 CPU”\"}\n";
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string stored;  // GET /v1/settings afterwards
  };
  const std::string at64k = "{\"context_length\":65536,\"device\":\"auto\"}\n";
  const std::string at8k = "{\"context_length\":8192,\"device\":\"auto\"}\n";
  const std::string cpuAt16k = "{\"context_length\":16384,\"device\":\"cpu\"}\n";
  const std::string cpuAt8k = "{\"context_length\":8192,\"device\":\"cpu\"}\n";
  // The long number does not fit in 64 bits and is refused like any other bad size. The padding
  // alone is 1048576 bytes, so that body is over the limit whatever else it holds. A device of
  // null is an error, whereas a missing device keeps the stored one.
  const Case cases[] = {
      {"{\"context_length\":65536}", 200, at64k, at64k},
      {"{\"context_length\":8192,\"unknown\":{\"x\":1}}", 200, at8k, at8k},
      {"{\"context_length\":12000}", 400, badSize, at8k},
      {"{\"context_length\":\"32768\"}", 400, badSize, at8k},
      {"{\"context_length\":32768.0}", 400, badSize, at8k},
      {"{\"context_length\":null}", 400, badSize, at8k},
      {"{}", 400, badSize, at8k},
      {"", 400, badSize, at8k},
      {"null", 400, badSize, at8k},
      {"[32768]", 400, badSize, at8k},
      {"{\"context_length\":32768} trailing", 400, badSize, at8k},
      {"{\"context_length\":99999999999999999999999}", 400, badSize, at8k},
      // Past the 1 MiB limit of ordinary bodies, even when the value is good.
      {"{\"context_length\":16384,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}", 400, badSize, at8k},
      {"{\"context_length\":16384,\"device\":\"cpu\"}", 200, cpuAt16k, cpuAt16k},
      // Without "device" the stored preference stays (clients that know only the size).
      {"{\"context_length\":8192}", 200, cpuAt8k, cpuAt8k},
      {"{\"context_length\":8192,\"device\":\"gpu\"}", 400, badDevice, cpuAt8k},
      {"{\"context_length\":8192,\"device\":1}", 400, badDevice, cpuAt8k},
      {"{\"context_length\":8192,\"device\":null}", 400, badDevice, cpuAt8k},
      {"{\"context_length\":12000,\"device\":\"auto\"}", 400, badSize, cpuAt8k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Response answer = call("PUT", "/v1/settings", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // For a 400 this must equal the state before the request: after the 12000 sent at 8192, the
    // answer is still 8192.
    EXPECT_EQ(call("GET", "/v1/settings").body, c.stored);
  }
  EXPECT_EQ(*base::readFile(home_.file("settings.json")), "{\"context_length\":8192,\"device\":\"cpu\"}");
  // Back to automatic: the file is as it was before the preference existed.
  ASSERT_EQ(call("PUT", "/v1/settings", "{\"context_length\":8192,\"device\":\"auto\"}").status, 200);
  // The "device" key disappears again, since "auto" is stored as its absence.
  EXPECT_EQ(*base::readFile(home_.file("settings.json")), "{\"context_length\":8192}");
}

TEST_F(SettingsRoutes, ReportsAFailedSettingsSave) {
  // The save goes through this temporary name, and a directory there cannot be opened for writing,
  // so the route answers 500.
  ASSERT_EQ(::mkdir(home_.file("settings.json.tmp").c_str(), 0700), 0);
  Response answer = call("PUT", "/v1/settings", "{\"context_length\":16384}");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"保存本地设置失败\"}\n");
  // Nothing was ever saved in this home, so these are the defaults: the failed change to 16384
  // left no trace in memory.
  EXPECT_EQ(call("GET", "/v1/settings").body, "{\"context_length\":32768,\"device\":\"auto\"}\n");
}

}  // namespace
}  // namespace velmo::settings
