/*
 * Sends requests straight to a router, without a network, and compares status codes and whole
 * response bodies. The fixture holds a store on a temporary chats.json, an engine manager without
 * a binary and the router whose routes are given both. Tests change chats through call(); one
 * writes chats.json by hand and then runs start() again, since the store has to be opened anew to
 * see it.
 */
#include "chats/chat_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "chats/chat_store.h"
#include "engine/manager.h"
#include "support/handler_call.h"
#include "support/temp_dir.h"

namespace velmo::chats {
namespace {

using testing::Response;
using testing::TempDir;

// The whole body of an error response, with its final newline. The message is not escaped, so it
// must not hold quotes or backslashes.
std::string error(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

class ChatRoutes : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Opens chats.json afresh, as a runtime that starts does.
  void start() {
    auto store = newChatStore(home_.file("chats.json"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    // The routes are handed *chats_, so a new store needs a new router as well; no request may
    // come between the two steps.
    chats_ = std::move(*store);
    router_ = std::make_unique<http::Router>();
    registerChatRoutes(*router_, {*chats_, *engine_, home_.path()});
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::callRouter(*router_, method, path, body);
  }

  std::string createChat() {
    Response created = call("POST", "/v1/chats", "{\"model\":\"qwen3-1.7b-q4\"}");
    EXPECT_EQ(created.status, 201);
    return base::parseJson(created.body)->at("id").get<std::string>();
  }

  // Declared before engine_, whose initializer already uses its paths.
  TempDir home_;
  // No engine binary: deleting a chat only tells it to forget the chat.
  std::shared_ptr<engine::Manager> engine_ =
      engine::Manager::create(home_.file("no-such-llama-server"), home_.path());
  std::unique_ptr<ChatStore> chats_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(ChatRoutes, CreateGetListAndDelete) {
  EXPECT_EQ(call("GET", "/v1/chats").body, "{\"chats\":[]}\n");
  // Broken JSON, a wrong type, a missing field and an empty name are not told apart: each gets the
  // same message.
  for (const char* bad : {"", "{}", "{\"model\":\"\"}", "{\"model\":5}", "[]", "{\"model\":"}) {
    Response answer = call("POST", "/v1/chats", bad);
    EXPECT_EQ(answer.status, 400) << bad;
    EXPECT_EQ(answer.body, error("请选择模型")) << bad;
  }

  Response created = call("POST", "/v1/chats", "{\"model\":\"any-model\"}");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.headers.get("Content-Type"), "application/json; charset=utf-8");
  base::Json chat = *base::parseJson(created.body);
  EXPECT_EQ(chat["title"], "新会话");
  EXPECT_EQ(chat["model"], "any-model");
  EXPECT_EQ(chat["messages"], base::Json::array());
  std::string id = chat["id"];

  Response got = call("GET", "/v1/chats/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, created.body);
  // created.body ends in a newline; the last character is cut off to place the chat inside the
  // list.
  EXPECT_EQ(call("GET", "/v1/chats").body, "{\"chats\":[" + created.body.substr(0, created.body.size() - 1) + "]}\n");

  EXPECT_EQ(call("GET", "/v1/chats/nope").body, error("会话不存在"));
  EXPECT_EQ(call("GET", "/v1/chats/nope").status, 404);

  // No message of the chat mentions this file, so its removal shows that deleting a chat clears
  // its whole directory, not just recorded attachments.
  ASSERT_TRUE(base::writeFileAtomic(home_.file("attachments/" + id + "/x.png"), "png").ok());
  Response deleted = call("DELETE", "/v1/chats/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"ok\":true}\n");
  EXPECT_FALSE(base::pathExists(home_.file("attachments/" + id)));
  EXPECT_EQ(call("DELETE", "/v1/chats/" + id).status, 404);
  // The chat is looked up before the message and the attachment, hence the error about the chat.
  EXPECT_EQ(call("GET", "/v1/chats/" + id + "/messages/m/attachments/0").body, error("会话不存在"));
}

TEST_F(ChatRoutes, RenameChecksTheTitle) {
  std::string id = createChat();
  // Sixty characters of three bytes each, 180 bytes in all. That this title passes and one more
  // character fails shows that the limit counts characters, not bytes.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "字";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{\"title\":\"  新名字\\u3000\"}", 200, "{\"ok\":true}\n"},
      {"{\"title\":\"" + sixty + "\"}", 200, "{\"ok\":true}\n"},
      {"{\"title\":\"" + sixty + "字\"}", 400, error("会话名称不能超过 60 个字符")},
      {"{\"title\":\" \\t \"}", 400, error("会话名称不能为空")},
      {"{\"title\":7}", 400, error("会话名称不能为空")},
      {"not json", 400, error("会话名称不能为空")},
  };
  for (const Case& c : cases) {
    Response answer = call("PATCH", "/v1/chats/" + id, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  // The second case set this title. The four refused requests after it must not have changed it,
  // so the order of the cases matters.
  EXPECT_EQ(base::parseJson(call("GET", "/v1/chats/" + id).body)->at("title"), sixty);
  Response missing = call("PATCH", "/v1/chats/nope", "{\"title\":\"x\"}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error("会话不存在"));
}

TEST_F(ChatRoutes, PreviewNeverReadsOutsideTheDataDirectory) {
  // Sits beside the home directory, not in it, and carries the process id so that test runs at the
  // same time do not share the file. It is unlinked at the end because removing home does not
  // reach it.
  const std::string secret = home_.file("../velmo-secret-" + std::to_string(::getpid()));
  ASSERT_TRUE(base::writeFileAtomic(secret, "secret").ok());
  std::string chats = R"({"c": {"id": "c", "title": "t", "model": "m", "messages": [
      {"id": "m", "role": "user", "content": "", "attachments": [
        {"name": "a.png", "media_type": "image/png", "size": 6, "kind": "image", "path": "../)" +
                      base::baseName(secret) + R"("},
        {"name": "b.png", "media_type": "image/png", "size": 6, "kind": "image", "path": "/etc/hostname"},
        {"name": "c.txt", "media_type": "text/plain", "size": 6, "kind": "document", "path": "attachments/c/c.txt"},
        {"name": "d.png", "media_type": "text/plain", "size": 6, "kind": "image", "path": "attachments/c/d.png"}]}]}})";
  // Replaces the file behind the open store, which would go on serving what it holds in memory;
  // start() below loads the new content.
  ASSERT_TRUE(base::writeFileAtomic(home_.file("chats.json"), chats).ok());
  start();
  // Attachment 0 climbs out of home to a file that exists, and 1 is an absolute path. Both are
  // refused for the path itself, so the answer does not tell whether the file is there.
  EXPECT_EQ(call("GET", "/v1/chats/c/messages/m/attachments/0").body, error("附件路径无效"));
  EXPECT_EQ(call("GET", "/v1/chats/c/messages/m/attachments/1").body, error("附件路径无效"));
  // Attachment 2 is a document, and 3 calls itself an image but has a text media type. Their paths
  // stay in home, where neither file was created, so the answer is "not found" and not "invalid
  // path".
  EXPECT_EQ(call("GET", "/v1/chats/c/messages/m/attachments/2").body, error("图片附件不存在"));
  EXPECT_EQ(call("GET", "/v1/chats/c/messages/m/attachments/3").body, error("图片附件不存在"));
  ::unlink(secret.c_str());
}

}  // namespace
}  // namespace velmo::chats
