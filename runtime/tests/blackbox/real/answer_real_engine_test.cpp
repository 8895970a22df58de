// One question from end to end: HTTP in, the real llama-server generating on
// the tiny random-weight model, the NDJSON events out, and the answer in
// chats.json.
#include <cstdlib>

#include <sys/stat.h>

#include "chats_fixture.h"
#include "support/engine_reach.h"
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

// The real llama-server opens no TCP port: it listens on the socket in the
// private folder, which another user cannot enter, and the socket goes with it.
TEST_F(RealEngineAnswer, OnlyTheRuntimeCanReachTheEngine) {
  std::string id = createChat(kModel);
  ASSERT_EQ(ask(id, "你好", nullptr, kModel).types().back(), "done");
  std::vector<pid_t> engines = childProcesses(runtime_->process().pid(), "llama-server");
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(listeningTcpPorts(engines[0]), std::vector<int>{}) << "llama-server listens on a TCP port";
  std::string socket = home() + "/engine/engine.sock";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::stat((home() + "/engine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (std::optional<bool> reached = strangerCanConnect(socket)) {
    EXPECT_FALSE(*reached) << "another user reached it";
  }

  runtime_->process().signal(SIGTERM);
  ASSERT_TRUE(runtime_->process().wait(std::chrono::seconds(10)));
  EXPECT_FALSE(base::pathExists(socket)) << "the socket outlived llama-server";
}

}  // namespace
}  // namespace velmo::testing
