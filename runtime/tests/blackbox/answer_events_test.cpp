// Answer streams over HTTP against the fake engine: the exact events, what
// is stored, and what stop, hang-ups, newer questions and deletion do.
#include <future>
#include <thread>

#include "chats_fixture.h"

namespace velmo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(ChatsRuntime, TextQuestionStreamsTheExactEvents) {
  installModels();
  // Each list item is streamed as a piece of its own, which gives the two thinking and two message
  // events expected below.
  engineScript({{"completion", {{"reasoning", {"想", "一想"}}, {"content", {"你", "好 <b>"}}}}});
  startRuntime();
  std::string id = createChat();
  // The white space around the question, including the ideographic space U+3000, is gone in both
  // the title and the text sent to the engine.
  ChatAnswer answer = ask(id, "  你好\u3000");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "application/x-ndjson");
  ASSERT_EQ(answer.types(), (std::vector<std::string>{"loading", "generating", "thinking", "thinking", "message",
                                                      "message", "done"}))
      << answer.body;
  EXPECT_EQ(answer.lines[2], (json{{"type", "thinking"}, {"content", "想"}}));
  EXPECT_EQ(answer.lines[5], (json{{"type", "message"}, {"content", "好 <b>"}}));
  EXPECT_NE(answer.body.find("好 \\u003cb\\u003e"), std::string::npos);

  json chat = getChat(id);
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["title"], "你好");
  EXPECT_EQ(chat["model"], kPlainModel);
  const json& stored = chat["messages"][1];
  // The done event, the chat read over HTTP and chats.json must all hold the same message object,
  // field for field.
  EXPECT_EQ(answer.lines[6]["message"], stored);
  EXPECT_EQ(stored["content"], "你好 <b>");
  EXPECT_EQ(stored["thinking"], "想一想");
  EXPECT_EQ(stored["model"], kPlainModel);

  auto file = json::parse(*base::readFile(home() + "/chats.json"));
  EXPECT_EQ(file[id]["messages"][1], stored);

  std::vector<json> requests = engineRequests();
  ASSERT_EQ(requests.size(), 1u);
  // Comparing the whole array shows that the engine gets the role and the content and no further
  // fields of the stored message.
  EXPECT_EQ(requests[0]["messages"], (json::array({{{"role", "user"}, {"content", "你好"}}})));
}

TEST_F(ChatsRuntime, DocumentsAndImagesReachTheEngineInOrder) {
  installModels();
  engineScript({{"completion", {{"content", {"看到了"}}}}});
  startRuntime();
  std::string id = createChat(kVisionModel);
  json body = {{"content", "这是什么"},
               {"model", kVisionModel},
               {"attachments",
                {{{"name", "a.png"}, {"media_type", "image/png"}, {"data", "QUFB"}},
                 {{"name", "笔记.md"}, {"media_type", "text/markdown"}, {"data", "5YaF5a65"}},
                 {{"name", "b.gif"}, {"media_type", "image/gif"}, {"data", "QkJC"}}}}};
  ChatAnswer answer = request("POST", "/v1/chats/" + id + "/messages", body.dump());
  ASSERT_EQ(answer.types(), (std::vector<std::string>{"loading", "preparing", "generating", "message", "done"}))
      << answer.body;
  // The count covers documents as well as images.
  EXPECT_EQ(answer.lines[1], (json{{"type", "preparing"}, {"attachment_count", 3}}));

  std::vector<json> requests = engineRequests();
  ASSERT_EQ(requests.size(), 1u);
  const json& content = requests[0]["messages"][0]["content"];
  // The question and three attachments become three parts: the document is folded into the text
  // part behind the question, and the images follow in their own order. So b.gif is at index 2,
  // although the document stood between the two images.
  ASSERT_EQ(content.size(), 3u) << content.dump();
  EXPECT_EQ(content[0]["type"], "text");
  std::string text = content[0]["text"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("这是什么", 0), 0u);
  EXPECT_NE(text.find("笔记.md"), std::string::npos);
  EXPECT_NE(text.find("内容"), std::string::npos);
  // The image data reaches the engine as the same base64 text that the client sent, with its media
  // type in front.
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,QUFB");
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/gif;base64,QkJC");
}

TEST_F(ChatsRuntime, EngineFailureKeepsTheAnswerAndRegenerationReplacesIt) {
  installModels();
  // The completions list is used up one entry per request: the first question meets the status
  // 500, the regeneration the successful reply.
  engineScript({{"completions",
                 {{{"status", 500}, {"body", "model exploded"}}, {{"content", {"第二次", "成功"}}}}}});
  startRuntime();
  std::string id = createChat();
  ChatAnswer failed = ask(id, "问题");
  ASSERT_EQ(failed.types(), (std::vector<std::string>{"loading", "generating", "error"})) << failed.body;
  EXPECT_EQ(failed.lines[2]["error"], "推理引擎返回错误：推理引擎内部出错（model exploded）。详细信息请查看日志 " +
                                          home() + "/logs/engine.log");
  json chat = getChat(id);
  // A failure before any text still leaves an assistant message, empty but carrying the reason.
  // That is the message the regeneration replaces.
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][1]["role"], "assistant");
  EXPECT_EQ(chat["messages"][1]["content"], "");
  EXPECT_EQ(chat["messages"][1]["error"], failed.lines[2]["error"]) << "the reason is not stored";

  ChatAnswer again = request("POST", "/v1/chats/" + id + "/regenerate", json{{"model", kPlainModel}}.dump());
  ASSERT_EQ(again.types().back(), "done") << again.body;
  chat = getChat(id);
  // The count stays at two because the new answer takes the place of the failed one, and the old
  // error goes with it.
  ASSERT_EQ(chat["messages"].size(), 2u);
  EXPECT_EQ(chat["messages"][1]["content"], "第二次成功");
  EXPECT_FALSE(chat["messages"][1].contains("error"));
  // Only the question is sent again; the failed answer must not become part of the model's
  // context.
  EXPECT_EQ(engineRequests().back()["messages"].size(), 1u);
}

// An engine that crashes mid-answer: the answer so far stays, with the
// reason in the user's words, in the stream and in the chat.
TEST_F(ChatsRuntime, AnEngineCrashMidAnswerIsExplainedAndStored) {
  installModels();
  // After the two pieces the fake engine exits by itself, so the stream breaks off without a
  // proper end. The reason below names exit status 3, not just a lost connection.
  engineScript({{"completion", {{"content", {"半", "句"}}, {"then", "die"}}}});
  startRuntime();
  std::string id = createChat();
  ChatAnswer answer = ask(id, "问题");
  ASSERT_EQ(answer.types(), (std::vector<std::string>{"loading", "generating", "message", "message", "error"}))
      << answer.body;
  const std::string reason = "回答已中断：推理引擎意外退出（退出码 3）。详细信息请查看日志 " + home() + "/logs/engine.log";
  EXPECT_EQ(answer.lines.back()["error"], reason);
  // Reading the file and not the HTTP reply proves that the partial text and the reason reached
  // the disk.
  json stored = json::parse(*base::readFile(home() + "/chats.json"))[id]["messages"][1];
  EXPECT_EQ(stored["content"], "半句");
  EXPECT_EQ(stored["error"], reason);
}

TEST_F(ChatsRuntime, ContextTruncationIsReported) {
  installModels();
  startRuntime();
  ASSERT_EQ(request("PUT", "/v1/settings", R"({"context_length":8192})").status, 200);
  std::string id = createChat();
  ChatAnswer answer = ask(id, std::string(10000, 'x'));
  ASSERT_GE(answer.lines.size(), 3u) << answer.body;
  // With no earlier messages there is nothing to drop, so the count is 0 and the question itself
  // is shortened. The event comes before generating, so a client knows of the cut before any
  // answer text.
  EXPECT_EQ(answer.lines[1], (json{{"type", "context_truncated"}, {"dropped_messages", 0},
                                   {"shortened_latest", true}, {"context_length", 8192}}));
  EXPECT_EQ(answer.lines[2]["type"], "generating");
  std::string sent = engineRequests().at(0)["messages"][0]["content"];
  // The engine gets the first 6120 of the 10000 characters and then a notice, so the model can
  // tell that the text was cut.
  EXPECT_EQ(sent, std::string(6120, 'x') + "\n\n[为适配本地模型上下文，剩余内容未发送]");
}

TEST_F(ChatsRuntime, StopEndsTheStreamAndKeepsThePartialAnswer) {
  installModels();
  std::vector<std::string> pieces(200, "字");
  // 200 pieces at 20 ms apart take about 4 s, which leaves the stop at the third piece well inside
  // the answer.
  engineScript({{"completion", {{"reasoning", {"先想"}}, {"content", pieces}, {"delay_ms", 20}}}});
  startRuntime();
  std::string id = createChat("deepseek-r1-8b-q4");
  int messages = 0;
  ChatAnswer answer = ask(id, "写一篇长文", [&](const json& line) {
    // The counter moves only on message lines, so the comparison with 3 holds once and a single
    // stop is sent. It goes out over another request while this stream is still being read.
    if (line["type"] == "message" && ++messages == 3) {
      EXPECT_EQ(request("POST", "/v1/chats/" + id + "/stop").body, "{\"ok\":true}\n");
    }
    return true;
  });
  EXPECT_FALSE(answer.failure.has_value());
  std::vector<std::string> types = answer.types();
  // A stopped stream ends with neither done nor error, so a client has to accept the plain end of
  // the body as a valid finish.
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 0) << answer.body;
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << answer.body;
  // Pieces already on their way may still arrive after the stop, so the exact number is not fixed.
  EXPECT_LT(std::count(types.begin(), types.end(), "message"), 200);

  json chat = getChat(id);
  const json& stored = chat["messages"][1];
  std::string streamed;
  for (const json& line : answer.lines) {
    if (line["type"] == "message") streamed += line["content"].get<std::string>();
  }
  // Text that the user saw must be stored, and nothing beyond it.
  EXPECT_EQ(stored["content"], streamed);
  EXPECT_EQ(stored["thinking"], "先想");
  // The stop leaves the chat on the model it was created with. The hang-up test below uses the
  // change of model as its sign of a completed answer.
  EXPECT_EQ(chat["model"], "deepseek-r1-8b-q4");
  // With no answer running any more, stop reports false instead of failing.
  EXPECT_EQ(request("POST", "/v1/chats/" + id + "/stop").body, "{\"ok\":false}\n");
}

TEST_F(ChatsRuntime, AClientThatReadsNothingNeitherHoldsTheAnswerBackNorKeepsItFromStopping) {
  installModels();
  // Far more than socket buffers hold; then the engine keeps the stream open.
  const std::string piece = "字";
  // Without a done marker and with the engine hanging, the answer cannot finish by itself, so its
  // end below has to come from the stop.
  engineScript({{"completion",
                 {{"repeat", {{"count", 200000}, {"content", piece}}}, {"done", false}, {"then", "hang"}}}});
  startRuntime();
  std::string id = createChat();
  std::unique_ptr<RawConnection> silent = askUnread(id, "写很长的回答");

  // The stored answer grows well past what the buffers would have taken.
  const size_t farPastTheBuffers = 150000 * piece.size();
  // Gives 0 until the answer message exists, so polling cannot index past the question.
  auto storedSize = [](const json& chat) {
    return chat["messages"].size() == 2 ? chat["messages"][1]["content"].get<std::string>().size() : 0;
  };
  // The character takes 3 bytes in UTF-8, so the wait ends at 150000 * 3 = 450000 bytes, short of
  // the 600000 that the engine sends in all.
  json chat = waitForChat(id, [&](const json& c) { return storedSize(c) >= farPastTheBuffers; }, 120s);
  ASSERT_GE(storedSize(chat), farPastTheBuffers);

  EXPECT_EQ(request("POST", "/v1/chats/" + id + "/stop").body, "{\"ok\":true}\n");
  auto stopped = std::chrono::steady_clock::now();
  bool ended = false;
  // The first stop only requests the end. Repeating it until it reports false shows when the
  // stream is no longer registered.
  while (!ended && std::chrono::steady_clock::now() - stopped < 20s) {
    ended = request("POST", "/v1/chats/" + id + "/stop").body == "{\"ok\":false}\n";
  }
  EXPECT_TRUE(ended) << "the stream is still registered";
  std::string kept = getChat(id)["messages"][1]["content"];
  // A remainder would mean that the stored text was cut in the middle of a 3-byte character.
  EXPECT_EQ(kept.size() % piece.size(), 0u);
  EXPECT_TRUE(silent->closedByPeer(10s)) << "the client that fell behind is still connected";
  // Reading the answer again after the connection has closed shows that no late write changed it.
  EXPECT_EQ(getChat(id)["messages"][1]["content"], kept);
}

TEST_F(ChatsRuntime, TerminationEndsARunningAnswerAndKeepsItsLastState) {
  installModels();
  std::vector<std::string> pieces(1000, "字");
  engineScript({{"completion", {{"content", pieces}, {"delay_ms", 20}}}});
  startRuntime();
  std::string id = createChat();
  std::promise<void> twoSecondsIn;
  int messages = 0;
  std::string streamed;  // written by the asking thread only
  ChatAnswer answer;
  std::thread asking([&] {
    answer = ask(id, "写一篇长文", [&](const json& line) {
      if (line["type"] != "message") return true;
      streamed += line["content"].get<std::string>();
      // The equality holds only once, which matters because a second set_value would throw. 100
      // pieces at 20 ms apart put this about 2 s into an answer of about 20 s.
      if (++messages == 100) twoSecondsIn.set_value();
      return true;
    });
  });
  twoSecondsIn.get_future().wait();
  runtime_->process().signal(SIGTERM);
  auto exit = runtime_->process().wait(4s);  // well inside the 5 s grace
  // The join comes before the assertions: it makes streamed and answer readable here, and leaving
  // the test with a joinable thread would end the whole program.
  asking.join();
  ASSERT_TRUE(exit) << "still running";
  EXPECT_TRUE(exit->exited && exit->code == 0) << "signal " << exit->signal << ", status " << exit->code;

  std::vector<std::string> types = answer.types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 0) << answer.body;
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << answer.body;
  EXPECT_FALSE(base::pathExists(home() + "/chats.json.tmp"));
  auto file = json::parse(*base::readFile(home() + "/chats.json"));
  ASSERT_EQ(file[id]["messages"].size(), 2u);
  // Full equality, not just a common prefix: the pieces since the last periodic save must be
  // written during shutdown as well.
  EXPECT_EQ(file[id]["messages"][1]["content"], streamed) << "the last state was not saved";
  // The stream carried no error event, so the stored message is where the user learns why the
  // answer is incomplete.
  EXPECT_EQ(file[id]["messages"][1]["error"], "回答已中断：Velmo 在回答完成前退出了");
}

TEST_F(ChatsRuntime, AnswerIsCompletedAfterTheClientHangsUp) {
  installModels();
  std::vector<std::string> pieces;
  // Running digits make a lost or reordered piece visible in the final text, which equal pieces
  // could not show.
  for (int i = 0; i < 40; ++i) pieces.push_back(std::to_string(i % 10));
  engineScript({{"completion", {{"content", pieces}, {"delay_ms", 15}}}});
  startRuntime();
  std::string id = createChat(kVisionModel);
  // Returning false at the first message line makes the client hang up, so that line is the last
  // one it has.
  ChatAnswer answer = ask(id, "数数", [](const json& line) { return line["type"] != "message"; });
  EXPECT_EQ(answer.types().back(), "message");

  std::string expected;
  for (const std::string& p : pieces) expected += p;
  // The chat was created with another model than the one this question uses, so the switch to
  // kPlainModel can serve as the signal to wait for.
  json chat = waitForChat(id, [&](const json& c) { return c["model"] == kPlainModel; });
  EXPECT_EQ(chat["model"], kPlainModel);  // set once the answer completed
  EXPECT_EQ(chat["messages"][1]["content"], expected);
}

TEST_F(ChatsRuntime, ANewerQuestionCancelsTheOlderStream) {
  installModels();
  // The first reply sends one piece and then hangs without an end, so only the second question can
  // finish that stream.
  engineScript({{"completions", {{{"content", {"旧"}}, {"done", false}, {"then", "hang"}}, {{"content", {"新"}}}}}});
  startRuntime();
  std::string id = createChat();
  ChatAnswer older;
  std::promise<void> streaming;
  std::thread first([&] {
    older = ask(id, "第一问", [&](const json& line) {
      // The first reply has a single content piece, so the promise is set just once.
      if (line["type"] == "message") streaming.set_value();
      return true;
    });
  });
  streaming.get_future().wait();
  // Asked only after the older answer has text, otherwise there might be no partial answer to find
  // at index 1.
  ChatAnswer newer = ask(id, "第二问");
  first.join();

  EXPECT_EQ(older.types(), (std::vector<std::string>{"loading", "generating", "message"})) << older.body;
  EXPECT_EQ(newer.types().back(), "done") << newer.body;
  json chat = getChat(id);
  // Both questions and both answers remain in order: the cancelled stream keeps its own partial
  // text and must not write over the newer answer.
  ASSERT_EQ(chat["messages"].size(), 4u);
  EXPECT_EQ(chat["messages"][1]["content"], "旧");
  EXPECT_EQ(chat["messages"][3]["content"], "新");
}

TEST_F(ChatsRuntime, DeletingAChatEndsItsStreamAtTheNextSave) {
  installModels();
  std::vector<std::string> pieces(40, "字");
  engineScript({{"completion", {{"content", pieces}, {"delay_ms", 50}}}});
  startRuntime();
  std::string id = createChat();
  bool deleted = false;
  ChatAnswer answer = ask(id, "问", [&](const json& line) {
    // More messages can arrive before the stream notices the deletion; the flag keeps them from
    // sending a second DELETE.
    if (line["type"] == "message" && !deleted) {
      deleted = true;
      EXPECT_EQ(request("DELETE", "/v1/chats/" + id).status, 200);
    }
    return true;
  });
  ASSERT_FALSE(answer.lines.empty());
  // The running answer learns of the deletion when it tries to save, and reports the missing chat
  // as its last event.
  EXPECT_EQ(answer.lines.back(), (json{{"type", "error"}, {"error", "会话不存在"}})) << answer.body;
  EXPECT_EQ(request("GET", "/v1/chats/" + id).status, 404);
  // The final save of the ended answer must not bring the deleted chat back.
  EXPECT_FALSE(json::parse(*base::readFile(home() + "/chats.json")).contains(id));
}

TEST_F(ChatsRuntime, TwoChatsStreamAtTheSameTime) {
  installModels();
  std::vector<std::string> pieces(30, "答");
  engineScript({{"completion", {{"content", pieces}, {"delay_ms", 10}}}});
  startRuntime();
  std::string a = createChat();
  std::string b = createChat();
  ChatAnswer answerA;
  ChatAnswer answerB;
  std::thread ta([&] { answerA = ask(a, "问 A"); });
  std::thread tb([&] { answerB = ask(b, "问 B"); });
  ta.join();
  tb.join();
  // The pointers let the loop check each thread's own result; both threads have been joined by
  // now.
  for (auto [id, answer] : {std::pair{a, &answerA}, {b, &answerB}}) {
    ASSERT_FALSE(answer->lines.empty());
    EXPECT_EQ(answer->lines.back()["type"], "done") << answer->body;
    json chat = getChat(id);
    ASSERT_EQ(chat["messages"].size(), 2u);
    // 30 pieces of 3 bytes make 90. A piece that strayed into the other chat would change both
    // sizes.
    EXPECT_EQ(chat["messages"][1]["content"].get<std::string>().size(), 30u * 3);
  }
}

}  // namespace
}  // namespace velmo::testing
