/*
 * Checks the path of a page's message through the bridge: first the page's address, then the
 * message's shape, then the command's name, and last the handler with its arguments. A recording
 * reply stands in for the page and keeps whichever answer came. The last test covers runOnWorker
 * on its own.
 */
#include "lib/bridge/command_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace velmo::shell {
namespace {

// Both fields start empty, so a test can tell "not answered" from an empty answer.
struct RecordedReply : CommandReply {
  void resolve(const base::OrderedJson& value) override { resolved = base::encodeJson(value); }
  void reject(const std::string& message) override { rejected = message; }
  std::optional<std::string> resolved, rejected;
};

class CommandBridgeTest : public ::testing::Test {
 protected:
  CommandBridgeTest() : bridge_({"velmo://localhost"}) {
    // Sends its arguments straight back, so the resolved text shows exactly what the bridge handed
    // to the handler.
    bridge_.add("echo", [](const base::Json& args, const ReplyPtr& reply) {
      reply->resolve(base::OrderedJson::parse(base::encodeJson(args)));
    });
  }

  // The reply can be read as soon as this returns because echo answers within dispatch; a command
  // that answers from a worker would need waiting for.
  std::shared_ptr<RecordedReply> send(std::string_view uri, std::string_view message) {
    auto reply = std::make_shared<RecordedReply>();
    bridge_.dispatch(uri, message, reply);
    return reply;
  }

  CommandBridge bridge_;
};

TEST_F(CommandBridgeTest, PassesArgumentsToTheCommand) {
  auto reply = send("velmo://localhost/index.html#/c/1", R"({"command":"echo","args":{"url":"https://a"}})");
  EXPECT_EQ(reply->resolved, R"({"url":"https://a"})");
  // Missing and null arguments both reach the handler as an empty object, so handlers can look up
  // keys without checking the type first.
  EXPECT_EQ(send("velmo://localhost/", R"({"command":"echo"})")->resolved, "{}");
  EXPECT_EQ(send("velmo://localhost", R"({"command":"echo","args":null})")->resolved, "{}");
}

TEST_F(CommandBridgeTest, RefusesOtherPagesBeforeLookingAtTheMessage) {
  // Several of these begin with or contain the allowed origin, so a plain prefix or substring
  // match would let them in.
  for (const char* uri : {"http://127.0.0.1:1438/", "velmo://localhost.evil/", "velmo://localhostx", "about:blank",
                          "https://velmo://localhost/", ""}) {
    // The message itself is valid, which leaves the address as the only reason to refuse.
    auto reply = send(uri, R"({"command":"echo"})");
    EXPECT_EQ(reply->rejected, "此页面不能调用桌面命令") << uri;
    EXPECT_FALSE(reply->resolved) << uri;
  }
}

TEST_F(CommandBridgeTest, RefusesMalformedCallsAndUnknownCommands) {
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {"not json", "桌面命令格式无效"},
      {"[]", "桌面命令格式无效"},
      {R"({"args":{}})", "桌面命令格式无效"},
      {R"({"command":7})", "桌面命令格式无效"},
      {R"({"command":"echo","args":[1]})", "桌面命令参数必须是对象"},
      {R"({"command":"echo","args":"x"})", "桌面命令参数必须是对象"},
      {R"({"command":"plugin:shell|spawn"})", "未知命令：plugin:shell|spawn"},
      {R"({"command":""})", "未知命令："},
  };
  for (const auto& c : cases) {
    auto reply = send("velmo://localhost/index.html", c.message);
    EXPECT_EQ(reply->rejected, c.error) << c.message;
  }
}

// A handler runs on the main thread, so blocking work must not run on the
// caller's thread.
TEST(RunOnWorker, RunsTheWorkOnAThreadOfItsOwn) {
  auto reply = std::make_shared<RecordedReply>();
  // Shared with the worker, since get() below can return while set_value is still finishing on the
  // other thread.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  auto worker = ran->get_future();
  EXPECT_TRUE(runOnWorker(reply, "无法启动：", [ran] { ran->set_value(std::this_thread::get_id()); }));
  EXPECT_NE(worker.get(), std::this_thread::get_id());
  EXPECT_FALSE(reply->rejected);
}

}  // namespace
}  // namespace velmo::shell
