// Per-chat prompt states through velmo-runtime with the real llama-server on
// the tiny model: what the engine reads on a return to a chat (its own
// report, "timings", in the runtime's log), broken state files, chats asking
// at once, a stop while waiting in line, and what deletion takes along.
//
// Every answer is stopped at its first piece (the tiny model would write
// 2048 tokens): the prompt, which is what these tests are about, is read by
// then.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/ids.h"
#include "chats_fixture.h"
#include "support/real_engine.h"

namespace velmo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A catalog model without thinking, so the answer arrives as message events.
constexpr char kModel[] = "qwen3.5-4b-q4";

// A past conversation of about 3,000 tokens, so that it is worth saving.
json history(const std::string& id, const std::string& topic) {
  json messages = json::array();
  for (int i = 0; i < 4; ++i) {
    std::string text;
    for (int j = 0; j < 60; ++j) text += topic + "第" + std::to_string(i * 60 + j) + "段。";
    messages.push_back({{"id", base::randomId()}, {"role", i % 2 ? "assistant" : "user"}, {"content", text},
                        {"created_at", "2026-01-01T00:00:00Z"}});
    if (i % 2) messages.back()["model"] = kModel;
  }
  return {{"id", id}, {"title", topic}, {"model", kModel}, {"created_at", "2026-01-01T00:00:00Z"},
          {"updated_at", "2026-01-01T00:00:00Z"}, {"messages", messages}};
}

class RealPromptStates : public ChatsRuntime {
 protected:
  void SetUp() override {
    auto engine = realEngine();
    if (!engine) GTEST_SKIP() << "llama-server is not built (scripts/build-engine)";
    server_ = engine->server;
    ASSERT_TRUE(base::ensureDir(home() + "/models").ok());
    ASSERT_EQ(::symlink(engine->model.c_str(), (home() + "/models/" + kVisionModelFile).c_str()), 0);
    json chats = {{"aaaaaaaaaaaaaaaaaaaaaaaa", history("aaaaaaaaaaaaaaaaaaaaaaaa", "山川")},
                  {"bbbbbbbbbbbbbbbbbbbbbbbb", history("bbbbbbbbbbbbbbbbbbbbbbbb", "江河")}};
    ASSERT_TRUE(base::writeFileAtomic(home() + "/chats.json", chats.dump(2)).ok());
    ASSERT_TRUE(base::writeFileAtomic(home() + "/settings.json", R"({"context_length":8192})").ok());
    startRuntime(server_);
  }

  // Asks and stops the answer at its first piece.
  ChatAnswer askBriefly(const std::string& chatId, const std::string& text) {
    bool stopped = false;
    return ask(
        chatId, text,
        [&](const json& line) {
          if (line["type"] == "message" && !stopped) {
            stopped = true;
            EXPECT_EQ(request("POST", "/v1/chats/" + chatId + "/stop").status, 200);
          }
          return true;
        },
        kModel);
  }

  long lastRead(const std::string& chatId) {
    std::vector<std::pair<long, long>> read = tokensRead(chatId);
    return read.empty() ? -1 : read.back().first;
  }

  std::string server_;
  const std::string a_ = "aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b_ = "bbbbbbbbbbbbbbbbbbbbbbbb";
};

// A return to a chat reads what staying in it would have read: the new
// question, not the history; so does a question right after a stop.
TEST_F(RealPromptStates, AReturnReadsOnlyTheNewTokens) {
  askBriefly(a_, "第一个问题");
  long firstRead = lastRead(a_);
  EXPECT_GT(firstRead, 1500) << runtime_->process().errors();
  askBriefly(a_, "同一会话的第二个问题");  // right after a stop: the anchor
  long anchor = lastRead(a_);
  EXPECT_LT(anchor, 200) << "a question right after a stop read the history again";
  askBriefly(b_, "另一个会话");
  askBriefly(a_, "回到第一个会话");
  EXPECT_LE(lastRead(a_), anchor + 64) << runtime_->process().errors();
  EXPECT_GT(tokensRead(a_).back().second, 1500);  // cached: from the saved state
  EXPECT_NE(runtime_->process().errors().find("prompt_state restored chat=" + a_), std::string::npos);

  // After an engine restart too (a new context size starts a new engine).
  ASSERT_EQ(request("PUT", "/v1/settings", R"({"context_length":16384})").status, 200);
  askBriefly(b_, "换了上下文长度");
  askBriefly(a_, "重启后回来");
  EXPECT_LE(lastRead(a_), anchor + 64) << runtime_->process().errors();
}

// A state file that is truncated, or whose contents were damaged, is removed
// and the answer comes from reading the history again.
TEST_F(RealPromptStates, BrokenStateFilesAreRemovedAndTheAnswerStillComes) {
  struct Case {
    const char* what;
    std::function<void(const std::string& state)> breakIt;
  } cases[] = {
      {"truncated", [](const std::string& state) { ::truncate(state.c_str(), *base::fileSize(state) / 2); }},
      {"damaged",
       [](const std::string& state) {
         std::string bytes = *base::readFile(state);
         for (size_t i = 0; i < 64; ++i) bytes[i] = static_cast<char>(0xA5);
         for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096 && i < bytes.size(); ++i) bytes[i] = 0x7f;
         ASSERT_TRUE(base::writeFileAtomic(state, bytes).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    askBriefly(a_, std::string("问题：") + c.what);
    askBriefly(b_, "另一个会话");  // saves a
    ASSERT_TRUE(waitForSavedState(a_)) << runtime_->process().errors();
    std::string state = stateFolder() + "/" + a_ + ".state";
    ASSERT_TRUE(base::pathExists(state)) << runtime_->process().errors();
    c.breakIt(state);
    ChatAnswer back = askBriefly(a_, "回来");
    std::vector<std::string> types = back.types();
    EXPECT_NE(std::find(types.begin(), types.end(), "message"), types.end()) << back.body;
    EXPECT_FALSE(base::pathExists(state)) << "a broken state stays";
    EXPECT_GT(lastRead(a_), 1500) << "the history was not read again";
  }
}

// Two chats asking at once: the later one waits in line ("queued"), and a
// stop ends it there; the answers do not mix.
TEST_F(RealPromptStates, ChatsTakeTurnsAndAStopEndsAWaitingQuestion) {
  std::promise<void> streaming;
  ChatAnswer first;
  std::thread asking([&] {
    bool told = false;
    first = ask(a_, "长长的回答", [&](const json& line) {
      if (line["type"] == "message" && !told) {
        told = true;
        streaming.set_value();
      }
      return true;
    }, kModel);
  });
  streaming.get_future().wait();
  ChatAnswer waiting = ask(b_, "排队的问题", [&](const json& line) {
    if (line["type"] == "queued") {
      EXPECT_EQ(request("POST", "/v1/chats/" + b_ + "/stop").body, "{\"ok\":true}\n");
    }
    return true;
  }, kModel);
  EXPECT_EQ(waiting.types(), (std::vector<std::string>{"loading", "generating", "queued"})) << waiting.body;

  std::promise<void> queued;
  ChatAnswer second;
  std::thread secondAsking([&] {
    bool told = false;
    second = ask(b_, "再排一次", [&](const json& line) {
      if (line["type"] == "queued" && !told) {
        told = true;
        queued.set_value();
      }
      if (line["type"] == "message") {
        EXPECT_EQ(request("POST", "/v1/chats/" + b_ + "/stop").status, 200);
        return false;
      }
      return true;
    }, kModel);
  });
  queued.get_future().wait();
  EXPECT_EQ(request("POST", "/v1/chats/" + a_ + "/stop").body, "{\"ok\":true}\n");
  asking.join();
  secondAsking.join();
  std::vector<std::string> types = second.types();
  ASSERT_GE(types.size(), 5u) << second.body;
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 5),
            (std::vector<std::string>{"loading", "generating", "queued", "generating", "message"}));

  // Each chat holds its own answer only.
  std::string streamedA;
  for (const json& line : first.lines) {
    if (line["type"] == "message") streamedA += line["content"].get<std::string>();
  }
  json chatA = getChat(a_);
  EXPECT_EQ(chatA["messages"].back()["content"], streamedA);
  // B's answer begins with the piece its client saw (more may have come
  // before the stop took effect). That client went away at its first piece,
  // so the runtime stores the stopped answer a moment after: waited for.
  std::string firstPiece = second.lines.at(4)["content"];
  auto storedB = [](const json& chat) { return chat["messages"].back()["content"].get<std::string>(); };
  json chatB = waitForChat(b_, [&](const json& chat) { return storedB(chat).rfind(firstPiece, 0) == 0; });
  EXPECT_EQ(storedB(chatB).rfind(firstPiece, 0), 0u) << storedB(chatB);
}

// Deleting a chat deletes its state; removing the model deletes the folder
// of its states.
TEST_F(RealPromptStates, StatesGoWithTheirChatAndModel) {
  askBriefly(a_, "问题");
  askBriefly(b_, "另一个会话");  // saves a
  askBriefly(a_, "回来");        // saves b
  ASSERT_TRUE(waitForSavedState(b_)) << runtime_->process().errors();
  std::string folder = stateFolder();
  ASSERT_TRUE(base::pathExists(folder + "/" + a_ + ".state")) << runtime_->process().errors();
  ASSERT_TRUE(base::pathExists(folder + "/" + b_ + ".state"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(request("DELETE", "/v1/chats/" + b_).status, 200);
  EXPECT_FALSE(base::pathExists(folder + "/" + b_ + ".state"));
  EXPECT_FALSE(base::pathExists(folder + "/" + b_ + ".json"));
  EXPECT_TRUE(base::pathExists(folder + "/" + a_ + ".json"));

  ASSERT_EQ(request("POST", "/v1/models/delete", json{{"model", kModel}}.dump()).status, 200);
  EXPECT_FALSE(base::pathExists(folder));
}

}  // namespace
}  // namespace velmo::testing
