/*
 * Puts whole questions through a Manager to a scripted fake engine and checks the deltas, the
 * final result and what the engine received. The JSON given to FakeEngine decides how a completion
 * goes: pieces of content, raw event lines, a status with a body, or an ending such as die, drop
 * or hang. Most tests use chat(), which gathers the deltas in an Outcome. Tests that must act in
 * the middle of an answer bring their own sink, and those with a second thread use a promise to
 * learn that the first piece has arrived.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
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

// Deltas are kept beside the result, not instead of it, so a failed answer can still be checked
// for the pieces that came before the failure.
struct Outcome {
  base::Result<void> result;
  std::vector<Delta> deltas;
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

// Sets only what an answer needs: "gemma-3-4b" gets the path "/models/gemma-3-4b.gguf". Chat,
// message and model identities stay unset, and the test about saved state fills them in itself.
ChatRequest question(const std::string& model) {
  ChatRequest req;
  req.modelId = model;
  req.modelPath = "/models/" + model + ".gguf";
  req.contextLength = 8192;
  req.messages = {{"user", std::string("你好")}};
  return req;
}

Outcome chat(Manager& manager, const ChatRequest& req, const base::Context& ctx = *base::Context::background()) {
  Outcome out;
  out.result = manager.chat(ctx, req, [&](const Delta& d) -> base::Result<void> {
    // Holds for all tests that go through this helper: the manager must not call the sink with
    // nothing to show.
    EXPECT_FALSE(d.content.empty() && d.thinking.empty());
    out.deltas.push_back(d);
    return {};
  });
  return out;
}

TEST(EngineChat, StreamsThinkingAndAnswerAndSendsTheRequest) {
  // Both tags are split between pieces, and the line breaks next to them belong to neither part:
  // "ink>\n推理" adds "推理" to the thinking, and "nk>\n\n答" adds "答" to the content.
  FakeEngine fake(R"({"completion": {"content": ["<th", "ink>\n推理", "过程</thi", "nk>\n\n答", "案"]}})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  ChatRequest req = question("deepseek-r1-8b-q4");
  Outcome out = chat(*manager, req);
  ASSERT_TRUE(out.result.ok()) << out.result.error().message();
  EXPECT_EQ(out.thinking(), "推理过程");
  EXPECT_EQ(out.content(), "答案");
  ASSERT_EQ(fake.requests().size(), 1u);
  // Compared as text, so a change in key order or spacing between the builder and what is sent
  // would show as well.
  EXPECT_EQ(fake.requests()[0], completionRequestBody(req.modelId, req.messages).value());
}

TEST(EngineChat, ReasoningContentFieldIsThinking) {
  // The reasoning comes in its own field here, so the tags in the content must reach the user
  // unchanged, even though this model's name is one whose inline tags are split elsewhere.
  FakeEngine fake(R"({"completion": {"reasoning": ["想", "想"], "content": ["<think>原样</think>"]}})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  Outcome out = chat(*manager, question("qwen3-4b-q4"));
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.thinking(), "想想");
  EXPECT_EQ(out.content(), "<think>原样</think>");
}

TEST(EngineChat, SkipsJunkAndStopsAtDone) {
  // The last piece comes after [DONE] and must not appear in the answer; the junk before "a" must
  // not end it early.
  FakeEngine fake(R"({"completion": {"events": [
      ": keep-alive", "data: {broken", "event: x", "data: {\"choices\":[]}",
      {"content": "a"}, "data: [DONE]", {"content": "after done"}]}})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_TRUE(out.result.ok());
  EXPECT_EQ(out.content(), "a");
}

// What the user reads when an answer fails: the engine's trouble in words,
// never as a network's, with engine.log's full path ("{log}" below).
struct ChatFailure {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // A JSON value, pasted as it is behind "completion" in the fake engine's script.
  const char* completion;
  const char* message;
  // The text that must already have reached the sink when the error comes back; empty when the
  // engine refuses before streaming.
  const char* contentBefore;
};

class EngineChatFailures : public ::testing::TestWithParam<ChatFailure> {};

TEST_P(EngineChatFailures, SayWhatHappenedAndKeepEarlierPieces) {
  const ChatFailure& c = GetParam();
  FakeEngine fake(std::string(R"({"completion": )") + c.completion + "}");
  EngineTimings timings = fastTimings();
  timings.crashNotice = 300ms;
  auto manager = Manager::create(fake.bin(), fake.home(), timings);
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_FALSE(out.result.ok());
  std::string expected = c.message;
  // Replaces the five characters of the mark with the real path, which differs for each temporary
  // directory. Messages without the mark are compared as they stand.
  if (size_t at = expected.find("{log}"); at != std::string::npos) {
    expected.replace(at, 5, base::joinPath(fake.logDir(), "engine.log"));
  }
  EXPECT_EQ(out.result.error().message(), expected);
  EXPECT_FALSE(out.result.error().is(base::ErrorKind::Network)) << "the engine is no network";
  EXPECT_EQ(out.content(), c.contentBefore);
}

// The cases pair an engine's behaviour with the sentence shown for it. A 503 gets fixed words and
// its body is not quoted, while a 500 quotes the trimmed body, even one cut short by the engine's
// death. Of the two 400s, the one about context size gets advice and the other quotes the engine.
// The huge line has 1,100,000 bytes, just over the 1,048,576 of one MiB. "die" is reported with
// the exit code, "drop" as a lost connection.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineChatFailures,
    ::testing::Values(
        ChatFailure{"Busy", R"({"status": 503, "body": " \n 模型忙 \t\n"})",
                    "推理引擎返回错误：推理引擎暂时无法处理请求，请稍后重试", ""},
        ChatFailure{"InternalErrorWithBodyCutShort", R"({"status": 500, "body": "内存不足 ", "then": "die"})",
                    "推理引擎返回错误：推理引擎内部出错（内存不足）。详细信息请查看日志 {log}", ""},
        ChatFailure{"ConversationTooLong",
                    R"({"status": 400, "body": "{\"error\":{\"code\":400,\"message\":\"the request exceeds the available context size, try increasing it\",\"type\":\"exceed_context_size_error\"}}"})",
                    "推理引擎返回错误：对话内容超出了模型的上下文长度，请在设置中调大上下文长度，或开始新会话", ""},
        ChatFailure{"RequestRefused",
                    R"({"status": 400, "body": "{\"error\":{\"code\":400,\"message\":\"Invalid image\"}}"})",
                    "推理引擎返回错误：推理引擎未接受这次请求（Invalid image）。详细信息请查看日志 {log}", ""},
        ChatFailure{"LineOverOneMebibyte", R"({"content": ["a"], "huge_line_bytes": 1100000})",
                    "读取推理引擎输出失败: 事件行超过 1 MiB", "a"},
        ChatFailure{"EngineCrashesMidAnswer", R"({"content": ["a", "b"], "then": "die"})",
                    "回答已中断：推理引擎意外退出（退出码 3）。详细信息请查看日志 {log}", "ab"},
        ChatFailure{"ConnectionBreaksMidAnswer", R"({"content": ["a"], "then": "drop"})",
                    "回答已中断：与推理引擎的连接意外断开。详细信息请查看日志 {log}", "a"},
        ChatFailure{"EngineReportsAnError",
                    R"({"content": ["a"], "done": false, "events": [
                        "data: {\"error\":{\"code\":500,\"message\":\"boom\"}}"]})",
                    "推理引擎在生成回答时出错（boom）。详细信息请查看日志 {log}", "a"}),
    [](const ::testing::TestParamInfo<ChatFailure>& p) { return std::string(p.param.name); });

TEST(EngineChat, LongStatusBodyIsQuotedShortened) {
  // Of these 5000 characters the message may quote only the first 200, followed by an ellipsis.
  std::string body(5000, 'x');
  FakeEngine fake(R"({"completion": {"status": 500, "body": ")" + body + "\"}}");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), "推理引擎返回错误：推理引擎内部出错（" + body.substr(0, 200) +
                                              "…）。详细信息请查看日志 " + base::joinPath(fake.logDir(), "engine.log"));
}

// Two questions for different engines at once: the second restarts the
// engine, and the first answer ends with the reason instead of as if whole.
TEST(EngineChat, AnAnswerCutOffByAReloadSaysSo) {
  // The stream hangs after "a" without a [DONE], so the first answer can end only because the
  // engine is replaced.
  FakeEngine fake(R"({"completion": {"content": ["a"], "done": false, "then": "hang"}})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  std::promise<void> streaming;
  Outcome first;
  std::thread asking([&] {
    first.result = manager->chat(*base::Context::background(), question("gemma-3-4b"),
                                 [&](const Delta& d) -> base::Result<void> {
                                   first.deltas.push_back(d);
                                   // A promise can be set only once; this is enough here because
                                   // the script sends a single piece.
                                   streaming.set_value();
                                   return {};
                                 });
  });
  // Makes sure the answer is under way before the reload, so that it is a running stream that gets
  // cut off.
  streaming.get_future().wait();
  // Called directly, ensureLoaded does not wait for the running answer as chat() does in the next
  // test. The other model forces a restart at once.
  ASSERT_TRUE(manager->ensureLoaded(*base::Context::background(), "qwen3-4b-q4", "/models/q.gguf", "", 8192).ok());
  asking.join();
  ASSERT_FALSE(first.result.ok());
  EXPECT_EQ(first.result.error().message(), "回答已中断：推理引擎已为其他会话重新加载");
  EXPECT_EQ(first.content(), "a");
}

// A question for another model waits for the running answer to end instead
// of restarting the engine under it; before the engine restarts, the chat it
// held is saved for when it comes back.
TEST(EngineChat, AQuestionForAnotherModelWaitsItsTurnAndTheSlotIsSavedFirst) {
  // The delay stretches the first answer so that the second question arrives while it is still
  // running.
  FakeEngine fake(R"({"completion": {"content": ["a", "b", "c"], "delay_ms": 100}})");
  PromptStatePolicy keepEverything;
  // Low enough for a conversation as short as this one to be worth saving.
  keepEverything.minTokens = 1;
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings(), keepEverything);
  ChatRequest first = question("gemma-3-4b");
  // These values come back on disk: the model identity starts the folder's name, "aaaa-", and the
  // chat id names the files c1.json and c1.state in it.
  first.chatId = "c1";
  first.modelIdentity = "aaaa";
  first.messageIds = {"q1"};
  first.answerId = "a1";
  ChatRequest second = question("mistral-7b");
  second.chatId = "c2";
  second.modelIdentity = "bbbb";
  second.messageIds = {"q2"};
  std::promise<void> streaming;
  Outcome firstOutcome;
  std::thread asking([&] {
    bool told = false;
    firstOutcome.result = manager->chat(*base::Context::background(), first, [&](const Delta& d) -> base::Result<void> {
      firstOutcome.deltas.push_back(d);
      // Three pieces arrive, and setting the promise a second time would throw.
      if (!told) streaming.set_value();
      told = true;
      return {};
    });
  });
  streaming.get_future().wait();
  bool queued = false;
  second.queue.onQueued = [&] { queued = true; };
  Outcome secondOutcome = chat(*manager, second);
  asking.join();

  ASSERT_TRUE(firstOutcome.result.ok()) << firstOutcome.result.error().message();
  // All three pieces are there: the second question did not cut this answer off.
  EXPECT_EQ(firstOutcome.content(), "abc");
  ASSERT_TRUE(secondOutcome.result.ok()) << secondOutcome.result.error().message();
  EXPECT_EQ(secondOutcome.content(), "abc");
  EXPECT_TRUE(queued);
  // One start for each model, so the engine was replaced exactly once.
  ASSERT_EQ(fake.starts().size(), 2u);
  manager.reset();  // and with it, every save made durable
  std::string folder;
  // Searched by prefix because only the start of the folder's name is known here.
  for (const auto& entry : std::filesystem::directory_iterator(fake.home() + "/prompt-cache")) {
    if (entry.path().filename().string().rfind("aaaa-", 0) == 0) folder = entry.path();
  }
  ASSERT_FALSE(folder.empty());
  std::optional<StateManifest> saved = decodeManifest(*base::readFile(folder + "/c1.json"));
  ASSERT_TRUE(saved.has_value());
  // The answer's id follows the question's: the saved state covers the finished answer and not
  // just the prompt.
  EXPECT_EQ(saved->messageIds, (std::vector<std::string>{"q1", "a1"}));
  // The manifest must give the state file's real size, so a state only partly written would show.
  EXPECT_EQ(saved->bytes, *base::fileSize(folder + "/c1.state"));
}

TEST(EngineChat, CancellingEndsAnOpenStream) {
  FakeEngine fake(R"({"completion": {"content": ["a"], "done": false, "then": "hang"}})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  auto ctx = base::Context::withCancel(base::Context::background());
  std::vector<Delta> got;
  auto result = manager->chat(*ctx, question("gemma-3-4b"), [&](const Delta& d) -> base::Result<void> {
    got.push_back(d);
    // The sink still returns success after this, so the Canceled error below can come only from
    // the context.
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
  // After "b" the engine keeps the connection open, so the call returns only if the sink's error
  // itself ends the reading.
  FakeEngine fake(R"({"completion": {"content": ["a", "b"], "then": "hang"}})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  int calls = 0;
  auto result = manager->chat(*base::Context::background(), question("gemma-3-4b"),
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
  // Emptied so that an exemption for local addresses inherited through this variable cannot make
  // the test pass by itself.
  ScopedEnv noProxy("NO_PROXY", "");
  FakeEngine fake;
  EngineTimings timings = fastTimings();
  // Should the readiness checks go to the proxy after all, the test fails after three seconds
  // instead of ten.
  timings.readyTimeout = 3s;
  auto manager = Manager::create(fake.bin(), fake.home(), timings);
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_TRUE(out.result.ok()) << out.result.error().message();
  EXPECT_EQ(out.content(), "你好");
}

// Each question probes the engine and then posts its completion: all of it
// over one kept-alive connection, also across questions.
TEST(EngineChat, ProbesAndCompletionsShareOneConnection) {
  FakeEngine fake(R"({"completion": {"content": ["a", "b"]}})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  for (int round = 0; round < 3; ++round) {
    Outcome out = chat(*manager, question("gemma-3-4b"));
    ASSERT_TRUE(out.result.ok()) << out.result.error().message();
    EXPECT_EQ(out.content(), "ab");
  }
  EXPECT_EQ(fake.requests().size(), 3u);
  // Three questions, each with a probe and a completion, still make one connection; a new one for
  // each question would give at least three.
  EXPECT_EQ(fake.connections().size(), 1u);
}

TEST(EngineChat, LoadErrorIsReturnedUnchanged) {
  // The engine exits before it is ever ready, so the failure belongs to loading and not to the
  // answer.
  FakeEngine fake(R"({"exit_at_start": 4})");
  auto manager = Manager::create(fake.bin(), fake.home(), fastTimings());
  Outcome out = chat(*manager, question("gemma-3-4b"));
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), "推理引擎启动失败: 推理引擎意外退出（退出码 4）。详细信息请查看日志 " +
                                              base::joinPath(fake.logDir(), "engine.log"));
  // No completion may be posted to an engine that did not start.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace velmo::engine
