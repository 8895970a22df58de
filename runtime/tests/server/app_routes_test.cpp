#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "server/app.h"
#include "support/temp_dir.h"
#include "app_call.h"

namespace velmo::server {
namespace {

using testing::TempDir;

class AppRoutes : public ::testing::Test {
 protected:
  void SetUp() override { app_ = makeApp(home_.path()); }

  static std::shared_ptr<App> makeApp(const std::string& home) {
    auto store = models::Store::New(base::joinPath(home, "models"));
    EXPECT_TRUE(store.ok());
    auto engine = engine::Manager::New(base::joinPath(home, "no-such-llama-server"), base::joinPath(home, "logs"));
    auto app = App::New(Options{kRuntimeVersion, "", home, *store, engine});
    EXPECT_TRUE(app.ok()) << app.error().message();
    return app.ok() ? *app : nullptr;
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callApp(*app_, method, path, body);
  }

  TempDir home_;
  std::shared_ptr<App> app_;
};

TEST_F(AppRoutes, HealthReportsTheEngineWithoutAModel) {
  Answer answer = call("GET", "/v1/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer.body,
            "{\"active_model\":\"\",\"engine_available\":false,"
            "\"engine_message\":\"未找到 llama-server，请设置 VELMO_LLAMA_SERVER\","
            "\"status\":\"ready\",\"version\":\"0.1.0-dev\"}\n");
}

TEST_F(AppRoutes, UpdatesSettingsOnlyWithAnAllowedInteger) {
  const std::string badSize = "{\"error\":\"上下文大小仅支持 8K、16K、32K 或 64K\"}\n";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"{\"context_length\":65536}", 200, "{\"context_length\":65536}\n"},
      {"{\"context_length\":8192,\"unknown\":{\"x\":1}}", 200, "{\"context_length\":8192}\n"},
      {"{\"context_length\":12000}", 400, badSize},
      {"{\"context_length\":\"32768\"}", 400, badSize},
      {"{\"context_length\":32768.0}", 400, badSize},
      {"{\"context_length\":null}", 400, badSize},
      {"{}", 400, badSize},
      {"", 400, badSize},
      {"null", 400, badSize},
      {"[32768]", 400, badSize},
      {"{\"context_length\":32768} trailing", 400, badSize},
      {"{\"context_length\":99999999999999999999999}", 400, badSize},
      // Past the 1 MiB limit of ordinary bodies, even when the value is good.
      {"{\"context_length\":16384,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}", 400, badSize},
  };
  int stored = kDefaultContextLength;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Answer answer = call("PUT", "/v1/settings", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    if (c.status == 200) stored = std::stoi(c.answer.substr(18));
    EXPECT_EQ(call("GET", "/v1/settings").body, "{\"context_length\":" + std::to_string(stored) + "}\n");
  }
  EXPECT_EQ(*base::readFile(home_.file("settings.json")), "{\"context_length\":8192}");
}

TEST_F(AppRoutes, ReportsAFailedSettingsSave) {
  ASSERT_EQ(::mkdir(home_.file("settings.json.tmp").c_str(), 0700), 0);
  Answer answer = call("PUT", "/v1/settings", "{\"context_length\":16384}");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"保存本地设置失败\"}\n");
  EXPECT_EQ(call("GET", "/v1/settings").body, "{\"context_length\":32768}\n");
}

TEST(AppNew, FailsWhenAStoreCannotBeOpened) {
  TempDir brokenChats;
  ASSERT_TRUE(base::writeFileAtomic(brokenChats.file("chats.json"), "{not json").ok());
  TempDir unreadableSettings;
  ASSERT_EQ(::mkdir(unreadableSettings.file("settings.json").c_str(), 0700), 0);
  for (const TempDir* home : {&brokenChats, &unreadableSettings}) {
    auto store = models::Store::New(base::joinPath(home->path(), "models"));
    ASSERT_TRUE(store.ok());
    auto engine = engine::Manager::New("", base::joinPath(home->path(), "logs"));
    EXPECT_FALSE(App::New(Options{kRuntimeVersion, "", home->path(), *store, engine}).ok()) << home->path();
  }
}

}  // namespace
}  // namespace velmo::server
