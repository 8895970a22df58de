// The engine's one line, seen from outside, against the fake engine: chats
// asking at once take turns and say so, a stop or a client that goes away
// ends a question waiting in line, and a chat that comes back has its
// prompt restored instead of read again (the fake engine counts one token
// per character, as text standing for tokens).
#include <sys/stat.h>

#include <future>
#include <thread>

#include "chats_fixture.h"

namespace velmo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// More than the 1024 tokens below which a chat is not worth saving; each
// chat's own, so that no two share a beginning.
std::string longQuestion(char letter) { return std::string(1500, letter); }

class EngineQueue : public ChatsRuntime {
 protected:
  // A runtime whose engine answers every question with "好的", and two chats.
  void startWithTwoChats() {
    installModels();
    engineScript({{"completion", {{"content", {"好的"}}}}});
    startRuntime();
    a_ = createChat();
    b_ = createChat();
  }

  std::string a_;
  std::string b_;

  std::string askedInThreadUntilFirstMessage(const std::string& chatId, const std::string& text, ChatAnswer& out,
                                             std::thread& thread) {
    auto streaming = std::make_shared<std::promise<void>>();
    auto seen = std::make_shared<bool>(false);
    thread = std::thread([this, chatId, text, &out, streaming, seen] {
      out = ask(chatId, text, [streaming, seen](const json& line) {
        if (line["type"] == "message" && !*seen) {
          *seen = true;
          streaming->set_value();
        }
        return true;
      });
      if (!*seen) streaming->set_value();
    });
    streaming->get_future().wait();
    return chatId;
  }
};

// Two chats asking at once take turns: the later one hears "queued" after
// "generating", then "generating" again when its turn comes; the engine never
// works on both at once and the answers never mix.
TEST_F(EngineQueue, TwoChatsAskingAtOnceTakeTurns) {
  installModels();
  std::vector<std::string> first(20, "甲");
  std::vector<std::string> second(20, "乙");
  engineScript({{"completions", {{{"content", first}, {"delay_ms", 25}}, {{"content", second}}}}});
  startRuntime();
  std::string a = createChat();
  std::string b = createChat();
  ChatAnswer answerA;
  std::thread asking;
  askedInThreadUntilFirstMessage(a, "问 A", answerA, asking);
  ChatAnswer answerB = ask(b, "问 B");
  asking.join();

  std::vector<std::string> types = answerB.types();
  ASSERT_GE(types.size(), 5u) << answerB.body;
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"loading", "generating", "queued", "generating"}));
  EXPECT_EQ(types.back(), "done");
  auto repeated = [](const std::string& piece) {
    std::string out;
    for (int i = 0; i < 20; ++i) out += piece;
    return out;
  };
  EXPECT_EQ(getChat(a)["messages"][1]["content"], repeated("甲"));
  EXPECT_EQ(getChat(b)["messages"][1]["content"], repeated("乙"));
  EXPECT_EQ(engineActivity(), (std::vector<std::string>{"begin completion", "end completion", "begin completion",
                                                        "end completion"}));
}

// A stop ends a question that waits in line, and so does a client that goes
// away: the engine never hears of either.
TEST_F(EngineQueue, AStopOrAHangUpEndsAQuestionWaitingInLine) {
  installModels();
  engineScript({{"completions", {{{"content", {"甲"}}, {"done", false}, {"then", "hang"}}, {{"content", {"再"}}}}}});
  startRuntime();
  std::string a = createChat();
  std::string b = createChat();
  std::string c = createChat();
  ChatAnswer answerA;
  std::thread asking;
  askedInThreadUntilFirstMessage(a, "问 A", answerA, asking);

  ChatAnswer stopped = ask(b, "问 B", [&](const json& line) {
    if (line["type"] == "queued") {
      EXPECT_EQ(request("POST", "/v1/chats/" + b + "/stop").body, "{\"ok\":true}\n");
    }
    return true;
  });
  EXPECT_EQ(stopped.types(), (std::vector<std::string>{"loading", "generating", "queued"})) << stopped.body;
  ChatAnswer gone = ask(c, "问 C", [](const json& line) { return line["type"] != "queued"; });
  EXPECT_EQ(gone.types().back(), "queued") << gone.body;
  // The runtime learns of the hang-up from the socket, a moment later. C has
  // left the line once its answer is on disk as ended: while it waits, it is
  // stored with the reason a crash would leave it.
  auto cHasLeft = [&] {
    auto text = base::readFile(home() + "/chats.json");
    json file = text ? json::parse(*text, nullptr, false) : json();
    if (!file.is_object() || !file.contains(c)) return false;
    const json& messages = file[c]["messages"];
    return messages.size() == 2 && !messages[1].contains("error");
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !cHasLeft() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(cHasLeft()) << "the hang-up never ended C's wait";

  EXPECT_EQ(request("POST", "/v1/chats/" + a + "/stop").body, "{\"ok\":true}\n");
  asking.join();
  // In line after the two that left: once it is answered, they would have been too.
  EXPECT_EQ(ask(a, "再问 A").types().back(), "done");
  EXPECT_EQ(engineRequests().size(), 2u) << "a question that left the line reached the engine";
  json waited = getChat(b);
  ASSERT_EQ(waited["messages"].size(), 2u);
  EXPECT_EQ(waited["messages"][1]["content"], "");
  EXPECT_FALSE(waited["messages"][1].contains("error")) << "a stopped question has nothing to explain";
}

// Back in a chat after another one: its prompt comes from its saved state,
// and the engine reads only the new question, as if the user had stayed.
TEST_F(EngineQueue, AChatThatComesBackIsRestoredNotReadAgain) {
  startWithTwoChats();
  const std::string& a = a_;
  const std::string& b = b_;
  ASSERT_EQ(ask(a, longQuestion('a')).types().back(), "done");
  ASSERT_EQ(ask(a, "同一会话再问").types().back(), "done");  // the anchor: staying in the chat
  ASSERT_EQ(ask(b, longQuestion('b')).types().back(), "done");
  ASSERT_EQ(ask(a, "回来再问").types().back(), "done");

  std::vector<std::pair<long, long>> readA = tokensRead(a);
  ASSERT_EQ(readA.size(), 3u) << runtime_->process().errors();
  EXPECT_GT(readA[0].first, 1500);                 // the first question: all of it read
  EXPECT_LE(readA[2].first, readA[1].first + 64);  // the return reads no more than staying did
  EXPECT_GT(readA[2].second, 1500);                // the rest came from the saved state
  std::string log = runtime_->process().errors();
  EXPECT_NE(log.find("prompt_state saved chat=" + a), std::string::npos);
  EXPECT_NE(log.find("prompt_state restored chat=" + a), std::string::npos);
  EXPECT_EQ(engineActivity(), (std::vector<std::string>{"begin completion", "end completion", "begin completion",
                                                        "end completion", "begin save", "end save",
                                                        "begin completion", "end completion", "begin save",
                                                        "end save", "begin restore", "end restore",
                                                        "begin completion", "end completion"}));

  std::string folder = stateFolder();
  json manifest = json::parse(*base::readFile(folder + "/" + a + ".json"));
  EXPECT_EQ(manifest["bytes"], *base::fileSize(folder + "/" + a + ".state"));
  EXPECT_EQ(manifest["message_ids"][0], getChat(a)["messages"][0]["id"]);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A changed chat is saved once the engine has been idle a while, so that
// going to another chat later costs no save; an unchanged one is not saved
// again.
TEST_F(EngineQueue, AnIdleEngineSavesTheChangedChat) {
  startWithTwoChats();
  const std::string& a = a_;
  const std::string& b = b_;
  ASSERT_EQ(ask(a, longQuestion('a')).types().back(), "done");
  ASSERT_TRUE(waitForSavedState(a)) << runtime_->process().errors();
  ASSERT_EQ(ask(b, "短问题").types().back(), "done");
  EXPECT_EQ(engineActivity(), (std::vector<std::string>{"begin completion", "end completion", "begin save",
                                                        "end save", "begin completion", "end completion"}));
}

// A chat left only a few tokens past its saved state is not saved again in
// front of the next chat's question: on its return the engine restores the
// earlier state and reads those few tokens.
TEST_F(EngineQueue, AChatLeftJustAfterItsSaveIsNotSavedAgain) {
  startWithTwoChats();
  const std::string& a = a_;
  const std::string& b = b_;
  ASSERT_EQ(ask(a, longQuestion('a')).types().back(), "done");
  ASSERT_TRUE(waitForSavedState(a)) << runtime_->process().errors();
  ASSERT_EQ(ask(a, "再问").types().back(), "done");
  ASSERT_EQ(ask(b, "短问题").types().back(), "done");
  ASSERT_EQ(ask(a, "回来").types().back(), "done");
  EXPECT_EQ(engineActivity(), (std::vector<std::string>{"begin completion", "end completion", "begin save",
                                                        "end save", "begin completion", "end completion",
                                                        "begin completion", "end completion", "begin restore",
                                                        "end restore", "begin completion", "end completion"}));
  std::vector<std::pair<long, long>> readA = tokensRead(a);
  ASSERT_EQ(readA.size(), 3u) << runtime_->process().errors();
  EXPECT_LE(readA[2].first, readA[1].first + 64);
  EXPECT_GT(readA[2].second, 1500);

  // Far past its state, the chat is saved before it leaves the slot.
  ASSERT_EQ(ask(a, longQuestion('c')).types().back(), "done");
  ASSERT_EQ(ask(b, "又一个短问题").types().back(), "done");
  std::vector<std::string> activity = engineActivity();
  ASSERT_GE(activity.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(activity.end() - 4, activity.end()),
            (std::vector<std::string>{"begin save", "end save", "begin completion", "end completion"}));
}

// States go with what they belong to: a deleted chat's at once, a removed
// model's whole folder; a regenerated answer keeps its chat's state.
TEST_F(EngineQueue, StatesGoWithTheirChatAndModel) {
  startWithTwoChats();
  const std::string& a = a_;
  const std::string& b = b_;
  ASSERT_EQ(ask(a, longQuestion('a')).types().back(), "done");
  ASSERT_EQ(ask(b, longQuestion('b')).types().back(), "done");  // saves a
  ASSERT_EQ(ask(a, "再问").types().back(), "done");                // restores a, saves b
  ASSERT_TRUE(waitForSavedState(b));
  std::string folder = stateFolder();
  ASSERT_TRUE(base::pathExists(folder + "/" + a + ".state"));
  ASSERT_TRUE(base::pathExists(folder + "/" + b + ".state"));

  ChatAnswer again = request("POST", "/v1/chats/" + b + "/regenerate", json{{"model", kPlainModel}}.dump());
  ASSERT_EQ(again.types().back(), "done") << again.body;
  std::vector<std::pair<long, long>> readB = tokensRead(b);
  ASSERT_EQ(readB.size(), 2u);
  EXPECT_LT(readB[1].first, 64) << "the regenerated answer read its history again";

  ASSERT_EQ(request("DELETE", "/v1/chats/" + a).status, 200);
  EXPECT_FALSE(base::pathExists(folder + "/" + a + ".state"));
  EXPECT_FALSE(base::pathExists(folder + "/" + a + ".json"));
  EXPECT_TRUE(base::pathExists(folder + "/" + b + ".json"));

  ASSERT_EQ(request("POST", "/v1/models/delete", json{{"model", kPlainModel}}.dump()).status, 200);
  EXPECT_FALSE(base::pathExists(folder)) << "the removed model's states stay";
}

// A state that does not fit its manifest is never offered to the engine; one
// the engine refuses, or dies reading, is removed; the answer comes anyway.
TEST_F(EngineQueue, BrokenStatesAreRemovedAndTheAnswerStillComes) {
  installModels();
  engineScript({{"completion", {{"content", {"好的"}}}}});
  startRuntime();
  struct Case {
    const char* what;
    std::function<void(const std::string& state)> breakIt;
    bool engineDies;
  } cases[] = {
      {"truncated", [](const std::string& state) { ::truncate(state.c_str(), 100); }, false},
      {"refused by the engine",
       [](const std::string& state) {
         std::string bytes = *base::readFile(state);
         bytes.replace(0, 4, "JUNK");
         ASSERT_TRUE(base::writeFileAtomic(state, bytes).ok());
       },
       false},
      {"the engine dies reading it",
       [](const std::string& state) {
         std::string bytes = *base::readFile(state);
         bytes[bytes.size() - 1] = '\xff';
         ASSERT_TRUE(base::writeFileAtomic(state, bytes).ok());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = createChat();
    std::string b = createChat();
    ASSERT_EQ(ask(a, longQuestion('a')).types().back(), "done");
    ASSERT_EQ(ask(b, longQuestion('b')).types().back(), "done");  // saves a
    ASSERT_TRUE(waitForSavedState(a));
    std::string state = stateFolder() + "/" + a + ".state";
    ASSERT_TRUE(base::pathExists(state));
    c.breakIt(state);
    ChatAnswer back = ask(a, "回来再问");
    EXPECT_EQ(back.types().back(), "done") << back.body;
    EXPECT_FALSE(base::pathExists(state)) << "a broken state stays";
    std::vector<std::pair<long, long>> readA = tokensRead(a);
    ASSERT_FALSE(readA.empty());
    EXPECT_GT(readA.back().first, 1500) << "the history was not read again";
    EXPECT_EQ(runtime_->process().errors().find("engine_exit") != std::string::npos, c.engineDies);
  }
}

}  // namespace
}  // namespace velmo::testing
