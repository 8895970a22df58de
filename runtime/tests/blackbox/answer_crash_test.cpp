// Crash safety: the runtime is killed (SIGKILL, engine included) at random
// moments while answers stream and partial answers are saved. After every
// restart chats.json must load, and everything that was saved before the
// kill must still be there.
#include <future>
#include <random>
#include <thread>

#include "chats_fixture.h"
#include "chats/chat_records.h"

namespace velmo::testing {
namespace {

using nlohmann::json;

constexpr int kRounds = 50;

TEST_F(ChatsRuntime, SurvivesKillsWhileAnswersAreSaved) {
  installModels();
  std::vector<std::string> pieces(300, "字");
  // About 3 s per answer: several periodic saves happen before most kills.
  engineScript({{"completion", {{"reasoning", {"思考"}}, {"content", pieces}, {"delay_ms", 10}}}});
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> killDelayMs(0, 1500);
  json before = json::object();  // chats.json as it was after the previous kill

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    startRuntime();
    auto text = base::readFile(home() + "/chats.json");
    json file = text ? json::parse(*text, nullptr, false) : json::object();
    ASSERT_FALSE(file.is_discarded()) << "chats.json does not parse";
    for (const auto& [id, chat] : before.items()) {
      ASSERT_TRUE(file.contains(id)) << id;
      EXPECT_EQ(file[id], chat) << id;
    }
    EXPECT_EQ(json::parse(request("GET", "/v1/chats").body)["chats"].size(), file.size());

    std::string id = createChat();
    ASSERT_FALSE(id.empty());
    std::atomic<bool> sawLoading{false};
    std::atomic<bool> sawMessage{false};
    std::atomic<bool> sawDone{false};
    std::string streamed;  // written by the asking thread only
    std::thread asking([&] {
      ask(id, "写点什么", [&](const json& line) {
        if (line["type"] == "loading") sawLoading = true;
        if (line["type"] == "message") {
          streamed += line["content"].get<std::string>();
          sawMessage = true;
        }
        if (line["type"] == "done") sawDone = true;
        return true;
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(killDelayMs(random)));
    killRuntime();
    asking.join();

    text = base::readFile(home() + "/chats.json");
    ASSERT_TRUE(text.ok());
    file = json::parse(*text, nullptr, false);
    ASSERT_FALSE(file.is_discarded()) << "chats.json does not parse";
    ASSERT_TRUE(file.contains(id)) << "a created chat was lost";
    const json& messages = file[id]["messages"];
    if (sawLoading) {
      ASSERT_GE(messages.size(), 1u) << "a stored question was lost";
      EXPECT_EQ(messages[0]["content"], "写点什么");
    }
    if (sawMessage) {
      ASSERT_EQ(messages.size(), 2u) << "a stored answer was lost";
      std::string saved = messages[1]["content"];
      EXPECT_EQ(streamed.compare(0, saved.size(), saved), 0) << "saved text is not what was streamed";
    }
    // An answer the kill cut off says so when the user comes back to it.
    if (messages.size() == 2 && !sawDone) {
      EXPECT_EQ(messages[1].value("error", ""), std::string(chats::kCutUnexpectedly));
    }
    before = file;
  }
}

}  // namespace
}  // namespace velmo::testing
