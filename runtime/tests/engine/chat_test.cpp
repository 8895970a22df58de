/*
 * Drives Manager::Chat against a fake engine whose JSON script sets what it streams, how it fails
 * and how it ends. Chat loads the engine, posts the completion request, turns the event lines into
 * deltas and hands each to a sink, whose error ends the chat. The tests compare the returned
 * result and the delivered pieces with what the fake recorded. The fake is created first because
 * the manager needs its binary and log directory.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/manager.h"
#include "engine/sse_reader.h"
#include "fake_engine.h"
#include "support/scoped_env.h"

namespace velmo::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using velmo::testing::ScopedEnv;
using testing::fastTimings;

// Result and pieces are kept apart because a failed chat may already have delivered text.
struct Outcome {
  base::Result<void> result;
  std::vector<Delta> deltas;
  // Joins the pieces, so a test does not depend on where the stream was split.
  std::string content() const {
    std::string out;
    for (const auto& d : deltas) out += d.content;
    return out;
  }
  std::string thinking() const {
    std::string out;
    for (const auto& d : deltas) out += d.thinking;
    return out;
  }
};

ChatRequest question(const std::string& model) {
  ChatRequest req;
  req.modelID = model;
  req.modelPath = "/models/" + model + ".gguf";
  req.contextLength = 8192;
  req.messages = {{"user", std::string("你好")}};
  return req;
}

// Chat returns only when the stream has ended, so the outcome is complete by then. The sink also
// checks for each piece that it carries some text.
Outcome chat(Manager& manager, const ChatRequest& req, const base::Context& ctx = *base::Context::background()) {
  Outcome out;
  out.result = manager.Chat(ctx, req, [&](const Delta& d) -> base::Result<void> {
    EXPECT_FALSE(d.content.empty() && d.thinking.empty());
    out.deltas.push_back(d);
    return {};
  });
  return out;
}

TEST(EngineChat, StreamsThinkingAndAnswerAndSendsTheRequest) {
  // Tags are split over pieces: "<th" has to be held back until "ink>" shows that it is a tag. The
  // newline after the opening tag and the two after the closing one are dropped, leaving "推理过程"
  // and "答案".
  FakeEngine fake(R"({"completion": {"content": ["<th", "ink>\n推理", "过程</thi", "nk>\n\n答", "案"]}})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  ChatRequest req = question("deepseek-r1-8b-q4");
  Outcome out = chat(*manager, req);
  ASSERT_TRUE(out.result.ok()) << out.result.error().message();
  EXPECT_EQ(out.thinking(), "推理过程");
  EXPECT_EQ(out.content(), "答案");
  ASSERT_EQ(fake.requests().size(), 1u);
  // The engine must receive exactly the body that completionRequestBody builds, with nothing added
  // on the way.
  EXPECT_EQ(fake.requests()[0], completionRequestBody(req.modelID, req.messages).value());
}

TEST(EngineChat, ReasoningContentFieldIsThinking) {
  // Once reasoning has come in its own field, tags in the content are ordinary text and stay in
  // the answer.
  FakeEngine fake(R"({"completion": {"reasoning": ["想", "想"], "content": ["<think>原样</think>"]}})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  Outcome out = chat(*manager, question("qwen3-4b-q4"));
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.thinking(), "想想");
  EXPECT_EQ(out.content(), "<think>原样</think>");
}

TEST(EngineChat, SkipsJunkAndStopsAtDone) {
  // The first four lines are a comment, broken JSON, another field and an empty choice list; none
  // of them ends the stream. [DONE] does, so the content sent after it is not delivered.
  FakeEngine fake(R"({"completion": {"events": [
      ": keep-alive", "data: {broken", "event: x", "data: {\"choices\":[]}",
      {"content": "a"}, "data: [DONE]", {"content": "after done"}]}})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.content(), "a");
}

// One failing stream: completion is raw JSON placed into the fake's script, and contentBefore is
// the text that must have reached the sink before the error.
struct ChatFailure {
  const char* name;
  const char* completion;
  const char* message;  // empty: only the kind is checked
  base::ErrorKind kind;
  const char* contentBefore;
};

class EngineChatFailures : public ::testing::TestWithParam<ChatFailure> {};

TEST_P(EngineChatFailures, ReturnTheErrorAndKeepEarlierPieces) {
  const ChatFailure& c = GetParam();
  FakeEngine fake(std::string(R"({"completion": )") + c.completion + "}");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_FALSE(out.result.ok());
  if (*c.message) {
    EXPECT_EQ(out.result.error().message(), c.message);
  }
  EXPECT_TRUE(out.result.error().is(c.kind)) << out.result.error().message();
  EXPECT_EQ(out.content(), c.contentBefore);
}

// The kind tells failures apart: Http for an error status or an error the engine reports, Network
// for a broken connection, Other for an overlong line. Status bodies are trimmed, and a body cut
// short still yields the status with what arrived. 1100000 bytes exceed the line limit of 1048576.
// The last argument makes the case names test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineChatFailures,
    ::testing::Values(
        ChatFailure{"ErrorStatus", R"({"status": 503, "body": " \n 模型忙 \t\n"})",
                    "推理引擎返回 503 Service Unavailable：模型忙", base::ErrorKind::Http, ""},
        ChatFailure{"ErrorStatusWithBodyCutShort", R"({"status": 500, "body": "内存不足 ", "then": "die"})",
                    "推理引擎返回 500 Internal Server Error：内存不足", base::ErrorKind::Http, ""},
        ChatFailure{"LineOverOneMebibyte", R"({"content": ["a"], "huge_line_bytes": 1100000})",
                    "读取推理引擎输出失败: 事件行超过 1 MiB", base::ErrorKind::Other, "a"},
        ChatFailure{"EngineDiesMidStream", R"({"content": ["a", "b"], "then": "die"})", "",
                    base::ErrorKind::Network, "ab"},
        ChatFailure{"EngineReportsAnError",
                    R"({"content": ["a"], "done": false, "events": [
                        "data: {\"error\":{\"code\":500,\"message\":\"boom\"}}"]})",
                    "推理引擎出错：boom", base::ErrorKind::Http, "a"}),
    [](const ::testing::TestParamInfo<ChatFailure>& p) { return std::string(p.param.name); });

TEST(EngineChat, LongStatusBodyIsCutAt4096Bytes) {
  std::string body(5000, 'x');
  FakeEngine fake(R"({"completion": {"status": 500, "body": ")" + body + "\"}}");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_FALSE(out.result.ok());
  // Only the first 4096 of the 5000 bytes are kept, and no marker shows the cut.
  EXPECT_EQ(out.result.error().message(), "推理引擎返回 500 Internal Server Error：" + body.substr(0, 4096));
}

TEST(EngineChat, CancellingEndsAnOpenStream) {
  // The stream stays open after "a", so only the cancellation can end this chat.
  FakeEngine fake(R"({"completion": {"content": ["a"], "done": false, "then": "hang"}})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  auto ctx = base::Context::withCancel(base::Context::background());
  std::vector<Delta> got;
  auto result = manager->Chat(*ctx, question("gemma-3-4b"), [&](const Delta& d) -> base::Result<void> {
    got.push_back(d);
    // The sink cancels from inside the callback and still returns success, so Chat has to notice
    // the context by itself and report Canceled.
    ctx->cancel();  // the user pressed stop after the first piece
    return {};
  });
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is(base::ErrorKind::Canceled));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "a");
  // The engine keeps running for the next question.
  EXPECT_NE(manager->childPid(), 0);
}

TEST(EngineChat, SinkErrorEndsTheStream) {
  // Two pieces are scripted but one call is expected: after the sink's error "b" is not delivered,
  // and the open stream is not waited for. The error comes back with its own message.
  FakeEngine fake(R"({"completion": {"content": ["a", "b"], "then": "hang"}})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  int calls = 0;
  auto result = manager->Chat(*base::Context::background(), question("gemma-3-4b"),
                              [&](const Delta&) -> base::Result<void> {
                                ++calls;
                                return base::Error("保存失败");
                              });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "保存失败");
  EXPECT_EQ(calls, 1);
}

TEST(EngineChat, ProxyFromTheEnvironmentIsNotUsedForTheEngine) {
  // Nothing listens on the discard port: a request sent to this proxy fails.
  ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:9");
  ScopedEnv allProxy("ALL_PROXY", "http://127.0.0.1:9");
  // Emptied so that an exemption for local addresses in the surrounding environment cannot make
  // the test pass.
  ScopedEnv noProxy("NO_PROXY", "");
  FakeEngine fake;
  EngineTimings timings = fastTimings();
  timings.readyTimeout = 3s;
  auto manager = Manager::New(fake.bin(), fake.logDir(), timings);
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_TRUE(out.result.ok()) << out.result.error().message();
  // Without a script the fake engine answers "你好".
  EXPECT_EQ(out.content(), "你好");
}

// Each question probes the engine and then posts its completion: all of it
// over one kept-alive connection, also across questions.
TEST(EngineChat, ProbesAndCompletionsShareOneConnection) {
  FakeEngine fake(R"({"completion": {"content": ["a", "b"]}})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  for (int round = 0; round < 3; ++round) {
    Outcome out = chat(*manager, question("gemma-3-4b"));
    ASSERT_TRUE(out.result.ok()) << out.result.error().message();
    EXPECT_EQ(out.content(), "ab");
  }
  // Three rounds give three entries, so requests() counts the completions and not the probes;
  // connections() covers both.
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(fake.connections().size(), 1u);
}

TEST(EngineChat, LoadErrorIsReturnedUnchanged) {
  // The engine exits with code 4 before it is ready. That code appears in the message, and no
  // completion is posted.
  FakeEngine fake(R"({"exit_at_start": 4})");
  auto manager = Manager::New(fake.bin(), fake.logDir(), fastTimings());
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), "推理引擎启动失败: exit status 4，请查看 engine.log");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace velmo::engine
