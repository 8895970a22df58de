/*
 * Drives a whole App in memory through callApp, without a network socket, and checks what it
 * builds from its home directory. Each App gets a model store and an engine manager that were
 * created first; App::create then opens the rest from the same home, so a second App on that home
 * sees what the first one saved. The tests cover the health answer without an engine, the path of
 * the device preference from settings to engine and health, and the refusal to start on unusable
 * stored files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "app/app.h"
#include "support/temp_dir.h"
#include "app_call.h"
#include "base/json.h"
#include "engine/fake_engine.h"

namespace velmo::app {
namespace {

using testing::TempDir;

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override { app_ = makeApp(home_.path()); }

  static std::shared_ptr<App> makeApp(const std::string& home) {
    auto store = models::Store::create(base::joinPath(home, "models"));
    EXPECT_TRUE(store.ok());
    // This binary does not exist in the fresh temporary home, which is why health reports the
    // engine as not available.
    auto engine = engine::Manager::create(base::joinPath(home, "no-such-llama-server"), home);
    auto app = App::create(Options{kRuntimeVersion, "", home, *store, engine});
    EXPECT_TRUE(app.ok()) << app.error().message();
    // The EXPECT above records a failure but does not stop the function, so a failed result must
    // not be dereferenced here.
    return app.ok() ? *app : nullptr;
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callApp(*app_, method, path, body);
  }

  TempDir home_;
  std::shared_ptr<App> app_;
};

TEST_F(AppRoutes, HealthReportsTheEngineWithoutAModel) {
  Response answer = call("GET", "/v1/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body,
            "{\"active_model\":\"\",\"engine_available\":false,\"engine_device\":\"\","
            "\"engine_device_memory_mib\":0,"
            "\"engine_message\":\"未找到 llama-server，请设置 VELMO_LLAMA_SERVER\","
            "\"status\":\"ready\",\"version\":\"0.1.0-dev\"}\n");
}

TEST(AppDevices, TheStoredPreferenceReachesTheEngineAndHealthShowsTheDevice) {
  engine::testing::FakeEngine fake(
      R"({"devices":[{"name":"Vulkan0","description":"Fake GPU","memory_mib":8192,"free_mib":7000}]})");
  TempDir home;
  // Each call builds a new store, engine manager and App on the same home, which stands for a
  // restart of the runtime.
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
    // Up to 400 tries with 50 ms between them wait about 20 seconds. After that the text below
    // fails the comparison instead of leaving the test hanging.
    for (int i = 0; i < 400; ++i) {
      auto health = base::Json::parse(callApp(app, "GET", "/v1/health").body);
      std::string name = health["engine_device"].get<std::string>();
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

TEST(AppCreate, FailsWhenAStoreCannotBeOpened) {
  TempDir brokenChats;
  ASSERT_TRUE(base::writeFileAtomic(brokenChats.file("chats.json"), "{not json").ok());
  TempDir unreadableSettings;
  // A directory in place of settings.json cannot be read as a file, whatever rights the user
  // running the test has.
  ASSERT_EQ(::mkdir(unreadableSettings.file("settings.json").c_str(), 0700), 0);
  for (const TempDir* home : {&brokenChats, &unreadableSettings}) {
    auto store = models::Store::create(base::joinPath(home->path(), "models"));
    // The model store has to open in both homes, so that the failure below comes from App::create
    // and not from its inputs.
    ASSERT_TRUE(store.ok());
    auto engine = engine::Manager::create("", home->path());
    EXPECT_FALSE(App::create(Options{kRuntimeVersion, "", home->path(), *store, engine}).ok()) << home->path();
  }
}

}  // namespace
}  // namespace velmo::app
