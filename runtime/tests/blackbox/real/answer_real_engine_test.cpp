// One question from end to end: HTTP in, the real llama-server generating on
// the tiny random-weight model, the NDJSON events out, and the answer in
// chats.json.
#include <cstdlib>

#include "base/process.h"
#include "chats_fixture.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

// A catalog model without thinking, so the answer arrives as message events.
constexpr char kModel[] = "qwen3.5-4b-q4";

class RealEngineAnswer : public ChatsRuntime {
 protected:
  void SetUp() override {
    const char* built = std::getenv("VELMO_LLAMA_SERVER_BUILT");
    if (!built || !*built || !base::pathExists(built) || !*VELMO_TINY_MODEL_BIN) {
      GTEST_SKIP() << "llama-server is not built (scripts/build-engine)";
    }
    if (!base::pathExists(VELMO_TINY_MODEL_FILE)) {
      // Written beside and renamed, so parallel test processes never see half a file.
      std::string partial = std::string(VELMO_TINY_MODEL_FILE) + "." + std::to_string(::getpid());
      auto made = base::Process::spawn(VELMO_TINY_MODEL_BIN, {partial});
      ASSERT_TRUE(made.ok());
      auto exit = (*made)->waitFor(std::chrono::seconds(120));
      ASSERT_TRUE(exit && exit->ok());
      ASSERT_EQ(::rename(partial.c_str(), VELMO_TINY_MODEL_FILE), 0);
    }
    std::string weights = home() + "/models/" + kVisionModelFile;
    ASSERT_TRUE(base::ensureDir(home() + "/models").ok());
    ASSERT_EQ(::symlink(VELMO_TINY_MODEL_FILE, weights.c_str()), 0);
    // On a shared machine a thread per core mostly waits for the busiest one.
    ::setenv("LLAMA_ARG_THREADS", "2", 1);
    startRuntime(built);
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
