/*
 * Sends requests through a complete App in memory and checks status, exact body and what is left
 * on disk. The AppRoutes fixture builds each App over a fresh temporary home with an engine path
 * that does not exist, so health and settings are tested without a real engine. The device test
 * uses a fake engine instead and opens a second App over the same home to show that the preference
 * outlives the first. The last test covers homes whose files keep an App from being created.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "server/app.h"
#include "support/temp_dir.h"
#include "app_call.h"
#include "base/json.h"
#include "engine/fake_engine.h"

namespace velmo::server {
namespace {

using testing::TempDir;

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override { app_ = makeApp(home_.path()); }

  // Returns a value, so it can only use EXPECT, as ASSERT needs a void function. A failed
  // App::create therefore gives nullptr, while a failed store is still dereferenced below.
  static std::shared_ptr<App> makeApp(const std::string& home) {
    auto store = models::Store::create(base::joinPath(home, "models"));
    EXPECT_TRUE(store.ok());
    // Nothing exists at this path, which is why health answers engine_available false with the
    // "not found" message.
    auto engine = engine::Manager::create(base::joinPath(home, "no-such-llama-server"), home);
    auto app = App::create(Options{kRuntimeVersion, "", home, *store, engine});
    EXPECT_TRUE(app.ok()) << app.error().message();
    return app.ok() ? *app : nullptr;
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callApp(*app_, method, path, body);
  }

  // Declared before app_, so the App is destroyed first and its directory is still there until
  // then.
  TempDir home_;
  std::shared_ptr<App> app_;
};

TEST_F(AppRoutes, HealthReportsTheEngineWithoutAModel) {
  Response answer = call("GET", "/v1/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The whole text is compared, so the sorted order of the keys and the final newline are part of
  // what is checked.
  EXPECT_EQ(answer.body,
            "{\"active_model\":\"\",\"engine_available\":false,\"engine_device\":\"\","
            "\"engine_device_memory_mib\":0,"
            "\"engine_message\":\"未找到 llama-server，请设置 VELMO_LLAMA_SERVER\","
            "\"status\":\"ready\",\"version\":\"0.1.0-dev\"}\n");
}

// The rows share one App and build on each other: each starts from the settings the row before
// left behind, so their order matters.
TEST_F(AppRoutes, UpdatesSettingsOnlyWithAllowedValues) {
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
  // A refused row must leave the last accepted settings in place, here 8192 from the second row
  // on. Only a JSON integer counts as a size: 32768.0 and "32768" are refused although 32768
  // itself is allowed. Unknown keys are ignored, but anything after the object makes the body
  // invalid.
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
    // Cut to 60 characters because one of the bodies is larger than 1 MiB.
    SCOPED_TRACE(c.body.substr(0, 60));
    Response answer = call("PUT", "/v1/settings", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // Read back after refusals too, to catch a body that was answered with 400 but stored in part.
    EXPECT_EQ(call("GET", "/v1/settings").body, c.stored);
  }
  EXPECT_EQ(*base::readFile(home_.file("settings.json")), "{\"context_length\":8192,\"device\":\"cpu\"}");
  // Back to automatic: the file is as it was before the preference existed.
  ASSERT_EQ(call("PUT", "/v1/settings", "{\"context_length\":8192,\"device\":\"auto\"}").status, 200);
  // "auto" is not written to the file; the key is there only for another preference.
  EXPECT_EQ(*base::readFile(home_.file("settings.json")), "{\"context_length\":8192}");
}

TEST_F(AppRoutes, ReportsAFailedSettingsSave) {
  // A directory under the name of the temporary file makes the save fail before settings.json is
  // replaced.
  ASSERT_EQ(::mkdir(home_.file("settings.json.tmp").c_str(), 0700), 0);
  Response answer = call("PUT", "/v1/settings", "{\"context_length\":16384}");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"保存本地设置失败\"}\n");
  // The new size must not stay in memory when it could not be saved: the answer is still the
  // default, 32768, and not 16384.
  EXPECT_EQ(call("GET", "/v1/settings").body, "{\"context_length\":32768,\"device\":\"auto\"}\n");
}

TEST(AppDevices, TheStoredPreferenceReachesTheEngineAndHealthShowsTheDevice) {
  engine::testing::FakeEngine fake(
      R"({"devices":[{"name":"Vulkan0","description":"Fake GPU","memory_mib":8192,"free_mib":7000}]})");
  TempDir home;
  // Each call makes a new store, engine manager and App over the same home, so the second call
  // below sees only what the first App wrote to disk.
  auto open = [&] {
    auto store = models::Store::create(home.file("models"));
    EXPECT_TRUE(store.ok());
    auto app = App::create(Options{kRuntimeVersion, "", home.path(), *store,
                                engine::Manager::create(fake.bin(), home.path())});
    EXPECT_TRUE(app.ok());
    return *app;
  };
  // Health does not wait for the engine to list its devices: ask until known.
  auto device = [](App& app) {
    // Gives up after 400 tries 50 ms apart, about 20 seconds, and then returns a text that matches
    // no expected device.
    for (int i = 0; i < 400; ++i) {
      auto health = base::Json::parse(callApp(app, "GET", "/v1/health").body);
      std::string name = health["engine_device"].get<std::string>();
      // The first name that is not empty is final. After the switch to the CPU, an App that still
      // showed the GPU even once would fail the test. The number is memory_mib (8192), not
      // free_mib (7000).
      if (!name.empty()) return name + " " + health["engine_device_memory_mib"].dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string("not known");
  };

  auto app = open();
  EXPECT_EQ(device(*app), "Fake GPU 8192");
  ASSERT_EQ(callApp(*app, "PUT", "/v1/settings", R"({"context_length":8192,"device":"cpu"})").status, 200);
  EXPECT_EQ(device(*app), "CPU 0");
  // A runtime started later finds the preference in settings.json.
  EXPECT_EQ(device(*open()), "CPU 0");
}

TEST(AppNew, FailsWhenAStoreCannotBeOpened) {
  // Two ways to fail: a chats.json that is not valid JSON, and a directory where settings.json
  // should be a file. Neither may be taken for an empty home.
  TempDir brokenChats;
  ASSERT_TRUE(base::writeFileAtomic(brokenChats.file("chats.json"), "{not json").ok());
  TempDir unreadableSettings;
  ASSERT_EQ(::mkdir(unreadableSettings.file("settings.json").c_str(), 0700), 0);
  for (const TempDir* home : {&brokenChats, &unreadableSettings}) {
    auto store = models::Store::create(base::joinPath(home->path(), "models"));
    // The model store opens in both homes, so the failure expected below comes from App::create
    // itself.
    ASSERT_TRUE(store.ok());
    auto engine = engine::Manager::create("", home->path());
    EXPECT_FALSE(App::create(Options{kRuntimeVersion, "", home->path(), *store, engine}).ok()) << home->path();
  }
}

}  // namespace
}  // namespace velmo::server
