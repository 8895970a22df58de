// The manager and the completion stream against the real llama-server on a
// tiny random-weight model: our exact argument list is accepted, /health
// turns 200, deltas stream, cancellation and restarts work, and nothing is
// left running.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/utf8.h"
#include "engine/manager.h"
#include "support/real_engine.h"
#include "support/temp_dir.h"

namespace velmo::engine {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and only checks the target. Any error other than ESRCH, such as EPERM,
// means that the process exists. The pid > 0 guard is needed because kill() takes 0 as the
// caller's own process group, while childPid() uses 0 for no child.
bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// The engine description is found once for the suite, but the home directory and manager are new
// for each test, so no test inherits a running child.
class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto engine = velmo::testing::realEngine()) engine_ = new velmo::testing::RealEngine(*engine);
  }

  void SetUp() override {
    // Skipping here keeps the test body from running, so the bodies may dereference engine_
    // without checking it.
    if (!engine_) GTEST_SKIP() << "llama-server is not built (scripts/build-engine)";
    manager_ = Manager::create(engine_->server, home_.path());
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp, and then there is no manager to close.
    if (!manager_) return;
    // Read before close(), after which the pid would no longer be known. It is 0 when a test left
    // no child, and processExists() then returns false.
    pid_t pid = manager_->childPid();
    ASSERT_TRUE(manager_->close().ok());
    EXPECT_FALSE(processExists(pid)) << "llama-server outlived Close";
  }

  // The path stays the same whatever the id. The id still matters, because it decides how the
  // output is split: "qwen3-tiny" streams as thinking, "qwen3.5-tiny" as content.
  ChatRequest question(const std::string& model, int contextLength = 8192) const {
    ChatRequest req;
    req.modelId = model;
    req.modelPath = engine_->model;
    req.contextLength = contextLength;
    req.messages = {{"user", std::string("你好，请介绍一下你自己。")}};
    return req;
  }

  static velmo::testing::RealEngine* engine_;
  velmo::testing::TempDir home_;
  std::shared_ptr<Manager> manager_;
};

velmo::testing::RealEngine* RealEngine::engine_ = nullptr;

TEST_F(RealEngine, StreamsAWholeAnswerAsThinking) {
  std::string thinking, content;
  int calls = 0;
  auto result = manager_->chat(*base::Context::background(), question("qwen3-tiny"),
                               [&](const Delta& d) -> base::Result<void> {
                                 ++calls;
                                 thinking += d.thinking;
                                 content += d.content;
                                 return {};
                               });
  ASSERT_TRUE(result.ok()) << result.error().message();
  // The template opens <think> and the model never closes it, so llama-server
  // reports everything as reasoning; the stream ends at max_tokens.
  EXPECT_GT(calls, 100);
  EXPECT_FALSE(thinking.empty());
  // Checked on the joined text, where a character cut in two by the stream would show up as
  // invalid bytes.
  EXPECT_TRUE(base::isValidUtf8(thinking));
  EXPECT_EQ(content, "");
  EXPECT_EQ(manager_->status().activeModel, "qwen3-tiny");
  std::string log = *base::readFile(base::joinPath(home_.file("logs"), "engine.log"));
  EXPECT_NE(log.find("unix://" + home_.file("engine/engine.sock")), std::string::npos);
}

TEST_F(RealEngine, NoThinkingModelAnswersAsContentAndStopsOnCancel) {
  auto ctx = base::Context::withCancel(base::Context::background());
  std::string content, thinking;
  int calls = 0;
  auto result = manager_->chat(*ctx, question("qwen3.5-tiny"), [&](const Delta& d) -> base::Result<void> {
    content += d.content;
    thinking += d.thinking;
    // The handler still returns success, so only the context can end the stream. The count checked
    // below must stay at exactly 20: no delta may arrive after the cancel.
    if (++calls == 20) ctx->cancel();
    return {};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is(base::ErrorKind::Canceled)) << result.error().message();
  EXPECT_EQ(calls, 20);
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(thinking, "");

  // The engine survives the stop and serves the next question.
  pid_t pid = manager_->childPid();
  int more = 0;
  auto next = manager_->chat(*base::Context::background(), question("qwen3.5-tiny"),
                             [&](const Delta&) -> base::Result<void> {
                               // Stops the stream the other way, through the handler's own result:
                               // calls one to four succeed, the fifth returns an error, and chat()
                               // must pass that error on unchanged.
                               return ++more < 5 ? base::Result<void>() : base::Error("够了");
                             });
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "够了");
  // Neither way of stopping an answer may cost a restart, which would mean loading the model
  // again.
  EXPECT_EQ(manager_->childPid(), pid);
}

TEST_F(RealEngine, RestartsForANewContextSize) {
  auto ctx = base::Context::background();
  ASSERT_TRUE(manager_->ensureLoaded(*ctx, "qwen3-tiny", engine_->model, "", 8192).ok());
  pid_t first = manager_->childPid();
  ASSERT_TRUE(manager_->ensureLoaded(*ctx, "qwen3-tiny", engine_->model, "", 8192).ok());
  EXPECT_EQ(manager_->childPid(), first);
  // Only the context size differs from the two loads above, and that alone must replace the child.
  ASSERT_TRUE(manager_->ensureLoaded(*ctx, "qwen3-tiny", engine_->model, "", 16384).ok());
  EXPECT_NE(manager_->childPid(), first);
  EXPECT_FALSE(processExists(first));
  // Asked right after the load without any waiting, so ensureLoaded may return only when the new
  // child is ready.
  EXPECT_TRUE(manager_->healthy());
}

// The engine itself runs and exits with status 1 over the path. The message must name the missing
// file and suggest a download, not fall back to the general text for an early exit.
TEST_F(RealEngine, MissingModelFileFailsToStart) {
  auto loaded = manager_->ensureLoaded(*base::Context::background(), "qwen3-tiny",
                                       home_.file("missing.gguf"), "", 8192);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "推理引擎启动失败: 找不到模型文件，可在模型页重新下载（退出码 1）。详细信息请查看日志 " +
                                          home_.file("logs/engine.log"));
  EXPECT_EQ(manager_->childPid(), 0);
}

}  // namespace
}  // namespace velmo::engine
