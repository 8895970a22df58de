// Bodies nested deeper than base::kMaxJsonDepth are refused with 400 on every
// route that reads JSON, however deep: 200,000 levels used to overflow the
// stack of the reader that walks a question's unknown fields.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "models/store.h"
#include "app/app.h"
#include "base/json_fields.h"
#include "support/temp_dir.h"
#include "app_call.h"

namespace velmo::app {
namespace {

constexpr char kModel[] = "qwen3-1.7b-q4";

// `levels` arrays, one inside the other, around a number.
std::string nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// A question whose unknown field "extra" holds `levels` levels: with the
// body's own object that makes levels + 1.
std::string questionWith(const std::string& extra) {
  return R"({"content":"你好","model":")" + std::string(kModel) + R"(","attachments":[],"extra":)" + extra + "}";
}

std::string error(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

class NestedBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = models::Store::create(home_.file("models"));
    ASSERT_TRUE(store.ok());
    models::Model model = *(*store)->get(kModel);
    ASSERT_TRUE(base::writeFileAtomic(base::joinPath((*store)->dir(), model.filename), "gguf").ok());
    auto engine = engine::Manager::create(home_.file("no-such-llama-server"), home_.path());
    auto app = App::create(Options{kRuntimeVersion, "", home_.path(), *store, engine});
    ASSERT_TRUE(app.ok()) << app.error().message();
    app_ = *app;
    Response created = call("POST", "/v1/chats", R"({"model":")" + std::string(kModel) + "\"}");
    ASSERT_EQ(created.status, 201);
    chatId_ = base::parseJson(created.body)->at("id").get<std::string>();
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return callApp(*app_, method, path, body);
  }

  testing::TempDir home_;
  std::shared_ptr<App> app_;
  std::string chatId_;
};

TEST_F(NestedBodies, QuestionsNestedTooDeepAreRefused) {
  const std::string formatError = error("请求格式错误或附件总大小超出限制");
  for (const std::string& body :
       {questionWith(nested(200000)), questionWith(std::string(200000, '[')),
        questionWith(nested(base::kMaxJsonDepth)),
        // deep inside an upload's unknown field, and as the older single upload
        R"({"content":"x","model":"m","attachments":[{"name":"a.txt","more":)" + nested(200000) + "}]}",
        R"({"content":"x","model":"m","attachment":{"more":)" + nested(200000) + "}}"}) {
    Response refused = call("POST", "/v1/chats/" + chatId_ + "/messages", body);
    EXPECT_EQ(refused.status, 400) << body.substr(0, 80);
    EXPECT_EQ(refused.body, formatError) << body.substr(0, 80);
  }
  // One level less is a question like any other.
  Response accepted = call("POST", "/v1/chats/" + chatId_ + "/messages", questionWith(nested(base::kMaxJsonDepth - 1)));
  EXPECT_EQ(accepted.status, 200) << accepted.body;
}

TEST_F(NestedBodies, OtherBodiesNestedTooDeepAreRefused) {
  struct Case {
    const char* method;
    std::string path;
    std::string error;
  } cases[] = {
      {"POST", "/v1/chats", "请选择模型"},
      {"PATCH", "/v1/chats/" + chatId_, "会话名称不能为空"},
      {"PUT", "/v1/settings", "上下文大小仅支持 8K、16K、32K 或 64K"},
      {"POST", "/v1/chats/" + chatId_ + "/regenerate", "请求格式错误"},
      {"POST", "/v1/models/pull", "请求格式错误"},
  };
  for (const auto& c : cases) {
    Response refused = call(c.method, c.path, R"({"x":)" + nested(200000) + "}");
    EXPECT_EQ(refused.status, 400) << c.path;
    EXPECT_EQ(refused.body, error(c.error)) << c.path;
  }
}

}  // namespace
}  // namespace velmo::app
