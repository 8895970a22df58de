// One question from end to end: HTTP in, the real llama-server generating on
// the tiny random-weight model, the NDJSON events out, and the answer in
// chats.json.
#include <cstdlib>

#include "chats_fixture.h"
#include "support/real_engine.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

// A catalog model without thinking, so the answer arrives as message events.
constexpr char kModel[] = "qwen3.5-4b-q4";

class RealEngineAnswer : public ChatsRuntime {
 protected:
  void SetUp() override {
    auto engine = realEngine();
    if (!engine) GTEST_SKIP() << "llama-server is not built (scripts/build-engine)";
    std::string weights = home() + "/models/" + kVisionModelFile;
    ASSERT_TRUE(base::ensureDir(home() + "/models").ok());
    ASSERT_EQ(::symlink(engine->model.c_str(), weights.c_str()), 0);
    startRuntime(engine->server);
  }
};

TEST_F(RealEngineAnswer, AnswersAQuestionAndStoresIt) {
  ASSERT_EQ(request("PUT", "/v1/settings", R"({"context_length":8192})").status, 200);
  std::string id = createChat(kModel);
  ChatAnswer answer = ask(id, "你好，请介绍一下你自己。", nullptr, kModel);
  ASSERT_GE(answer.lines.size(), 4u) << answer.body;
  std::vector<std::string> types = answer.types();
  EXPECT_EQ(types[0], "loading");
  EXPECT_EQ(types[1], "generating");
  EXPECT_EQ(types.back(), "done") << answer.body.substr(answer.body.size() > 400 ? answer.body.size() - 400 : 0);
  std::string streamed;
  for (size_t i = 2; i + 1 < answer.lines.size(); ++i) {
    EXPECT_EQ(types[i], "message") << answer.lines[i].dump();
    streamed += answer.lines[i]["content"].get<std::string>();
  }
  EXPECT_FALSE(streamed.empty());

  const json& done = answer.lines.back()["message"];
  EXPECT_EQ(done["role"], "assistant");
  EXPECT_EQ(done["model"], kModel);
  EXPECT_EQ(done["content"], streamed);

  json file = json::parse(*base::readFile(home() + "/chats.json"));
  ASSERT_EQ(file[id]["messages"].size(), 2u);
  EXPECT_EQ(file[id]["messages"][1], done);
  EXPECT_EQ(file[id]["model"], kModel);
  json health = json::parse(request("GET", "/v1/health").body);
  EXPECT_EQ(health["active_model"], kModel);
}

}  // namespace
}  // namespace velmo::testing
