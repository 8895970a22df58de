/*
 * Drives streamAnswer from start to finish with real chat, settings and model stores in a
 * temporary directory, while a scripted engine supplies the pieces. A typical test stores a
 * question, scripts the engine, calls answer() and then compares three records: the event lines in
 * the recorder, the chat in memory and the chat in chats.json. Mid-stream behaviour is observed
 * and steered from the engine's afterDelta callback, which runs between pieces and can cancel,
 * delete or read the chat. Disk behaviour is steered through the store's write hook, which can
 * hold up, fail or count a save. The fixture's settings and flags have to be in place before the
 * answer starts.
 */
#include "answers/answer_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "answers/answer_events.h"
#include "answers/stream_registry.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/utf8.h"
#include "chats/chat_store.h"
#include "documents/documents.h"
#include "http/response_recorder.h"
#include "models/catalog.h"
#include "models/store.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace velmo::answers {
namespace {

using testing::TempDir;

// Both ids have to exist in the built-in catalog, because install() and answer() dereference the
// lookup without checking it.
constexpr char kTextModel[] = "qwen3-1.7b-q4";
constexpr char kVisionModel[] = "qwen3.5-4b-q4";

// A stand-in for the engine's Chat: hands out scripted pieces to the sink the
// way the manager does (a sink error ends the stream and is returned) and can
// wait for its context to end, as a long generation would.
struct ScriptedEngine {
  // Each delta is a pair of content and thinking, in that order; either half may be empty.
  std::vector<engine::Delta> deltas;
  std::optional<base::Error> failure;              // returned after the deltas
  // Since the sink has already returned, whatever streamAnswer does while taking piece i is
  // visible to this callback.
  std::function<void(size_t)> afterDelta;          // runs after delta i was taken
  // Takes precedence over failure: with both set, the context's error is returned and failure is
  // never reached.
  bool runUntilCanceled = false;                   // then blocks until the context ends
  // One entry per call, so an empty vector proves that the engine was not asked.
  std::vector<engine::ChatRequest> requests;

  // Ends in one of four ways: the context's error, the sink's error, the scripted failure, or
  // success once the script is used up.
  base::Result<void> operator()(const base::Context& ctx, const engine::ChatRequest& request,
                                const engine::DeltaSink& sink) {
    requests.push_back(request);
    for (size_t i = 0; i < deltas.size(); ++i) {
      // Checked before each piece, so a cancellation made in afterDelta(i) keeps piece i+1 from
      // being delivered.
      if (ctx.done()) return *ctx.err();
      if (base::Result<void> taken = sink(deltas[i]); !taken) return taken;
      if (afterDelta) afterDelta(i);
    }
    if (runUntilCanceled) {
      while (!ctx.done()) ctx.sleepFor(std::chrono::milliseconds(5));
      return *ctx.err();
    }
    if (failure) return *failure;
    return {};
  }
};

// Each test gets a fresh fixture, so chats, installed models and write counts do not carry over
// from one test to the next. Cases looped inside a single test do share them.
class AnswerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chats::ChatStore::Hooks hooks;
    // Every write the chat store makes through this hook passes three steps in order: wait, fail,
    // count. A write held in beforeWrite_ or refused by failWrites_ is therefore not in
    // fileWrites_, which counts writes that got as far as the real atomic write.
    hooks.writeFile = [this](const std::string& path, std::span<const std::string_view> pieces) -> base::Result<void> {
      if (beforeWrite_) beforeWrite_();
      if (failWrites_) return base::Error("磁盘已满");
      ++fileWrites_;
      return base::writeFileAtomic(path, pieces);
    };
    chats_ = chats::newChatStore(home_.file("chats.json"), hooks).value();
    settings_ = settings::newSettingsStore(home_.file("settings.json")).value();
    models_ = *models::Store::create(home_.file("models"), models::builtinCatalog("http://127.0.0.1:9"));
    install(kTextModel, false);
  }

  // Places files straight into the store's directory instead of downloading them. The contents are
  // dummies, as the scripted engine receives the paths but does not open them. Calling it again
  // with withVision adds the image component to a model installed without it; nothing here removes
  // one.
  void install(const std::string& id, bool withVision) {
    models::Model model = *models_->get(id);
    ASSERT_TRUE(base::writeFileAtomic(base::joinPath(models_->dir(), model.filename), "gguf").ok());
    if (withVision) {
      ASSERT_TRUE(base::writeFileAtomic(base::joinPath(models_->dir(), model.visionFilename), "proj").ok());
    }
  }

  // The returned services hold references to the fixture's stores and to the engine, so both have
  // to outlive the stream. updateInterval_ is read here, which means a later change does not
  // affect an answer already set up.
  AnswerServices services(ScriptedEngine& engine) {
    return AnswerServices{*chats_, *settings_, *models_, streams_,
                          [&engine](const base::Context& ctx, const engine::ChatRequest& request,
                                    const engine::DeltaSink& sink) { return engine(ctx, request, sink); },
                          home_.path(), updateInterval_};
  }

  // A chat whose last message is the question `text` (with `attachments`).
  chats::Chat chatWithQuestion(const std::string& text, std::vector<chats::Attachment> attachments = {},
                        const std::string& model = "chat-model") {
    chats::Chat chat = *chats_->create(model);
    EXPECT_TRUE(chats_->append(chat.id, question(text, std::move(attachments))).ok());
    return *chats_->get(chat.id);
  }

  static chats::Message question(const std::string& text, std::vector<chats::Attachment> attachments = {}) {
    return chats::Message{base::randomId(), "user", text, "", "", std::move(attachments), base::timestampNow(), ""};
  }

  // Writes the bytes under the home directory and returns an attachment whose path is relative to
  // it. The name needs a dot: "notes.txt" gives the suffix ".txt", while a name without one makes
  // substr throw. The random id keeps two files of the same name apart.
  chats::Attachment storedFile(const std::string& name, const std::string& mediaType, const std::string& kind,
                        const std::string& bytes) {
    std::string path = "attachments/c/" + base::randomId() + name.substr(name.rfind('.'));
    EXPECT_TRUE(base::writeFileAtomic(home_.file(path), bytes).ok());
    return chats::Attachment{name, mediaType, static_cast<int64_t>(bytes.size()), kind, path};
  }

  // Runs on the calling thread, so the tests can read the recorder and the stores as soon as it
  // returns.
  void answer(http::ResponseRecorder& recorder, const chats::Chat& chat, const std::string& modelId, ScriptedEngine& engine) {
    AnswerServices s = services(engine);
    streamAnswer(recorder, chat, *models_->get(modelId), s);
  }

  // Splits the body into one string per event without the newlines. The newline that ends the last
  // event adds no empty entry, so size() equals the number of events.
  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir home_;
  std::unique_ptr<chats::ChatStore> chats_;
  std::unique_ptr<settings::SettingsStore> settings_;
  std::shared_ptr<models::Store> models_;
  StreamRegistry streams_;
  // Tests set this to zero to have each piece stored in memory, or to an hour to keep partial
  // updates out.
  std::chrono::milliseconds updateInterval_{300};
  // Atomic because a save may run on a different thread from the test that reads the count.
  std::atomic<int> fileWrites_{0};
  std::function<void()> beforeWrite_;  // runs on the writing thread
  std::atomic<bool> failWrites_{false};
};

// The chat as chats.json holds it.
chats::Chat storedChat(const std::string& home, const std::string& chatId) {
  // Reads the file itself and not the store, so it shows what a restart would find. An unreadable
  // file, a decoding error or an unknown chat all give an empty Chat, on which messages.at(1)
  // throws and fails the test.
  base::Result<std::string> text = base::readFile(base::joinPath(home, "chats.json"));
  base::Result<chats::ChatMap> chats = text ? chats::decodeChatsFile(*text) : base::Result<chats::ChatMap>(text.error());
  return chats && chats->contains(chatId) ? chats->at(chatId) : chats::Chat{};
}

TEST_F(AnswerStreamTest, TextQuestionStreamsEveryPieceAndStoresTheAnswer) {
  chats::Chat chat = chatWithQuestion("你好 <世界>");
  ScriptedEngine engine;
  // The first delta has both halves and becomes two events, thinking before message. The other two
  // have one half each and become one event, so three deltas give four piece events.
  engine.deltas = {{"你", "想一想"}, {"好&", ""}, {"", "再想"}};
  http::ResponseRecorder recorder;
  answer(recorder, chat, kTextModel, engine);

  chats::Chat after = *chats_->get(chat.id);
  ASSERT_EQ(after.messages.size(), 2u);
  const chats::Message& stored = after.messages[1];
  EXPECT_EQ(stored.role, "assistant");
  EXPECT_EQ(stored.content, "你好&");
  EXPECT_EQ(stored.thinking, "想一想再想");
  EXPECT_EQ(stored.model, kTextModel);
  // The chat was created with another model; a completed answer moves it to the one that answered.
  EXPECT_EQ(after.model, kTextModel);

  EXPECT_EQ(recorder.status(), 200);
  EXPECT_EQ(recorder.headers().get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(recorder.body(),
            "{\"type\":\"loading\"}\n"
            "{\"type\":\"generating\"}\n"
            "{\"content\":\"想一想\",\"type\":\"thinking\"}\n"
            "{\"content\":\"你\",\"type\":\"message\"}\n"
            "{\"content\":\"好\\u0026\",\"type\":\"message\"}\n"
            "{\"content\":\"再想\",\"type\":\"thinking\"}\n" +
                doneEvent(stored));
  // Seven is loading, generating, four pieces and the final event. A flush per event is what lets
  // the client see pieces as they are made.
  EXPECT_GE(recorder.flushes(), 7);  // one per event

  ASSERT_EQ(engine.requests.size(), 1u);
  const engine::ChatRequest& request = engine.requests[0];
  EXPECT_EQ(request.modelId, kTextModel);
  EXPECT_EQ(request.modelPath, base::joinPath(models_->dir(), models_->get(kTextModel)->filename));
  EXPECT_EQ(request.visionPath, "");
  // No context length was set in this test, so this is the value used without a stored setting.
  EXPECT_EQ(request.contextLength, 32768);
  ASSERT_EQ(request.messages.size(), 1u);
  EXPECT_EQ(std::get<std::string>(request.messages[0].content), "你好 <世界>");
}

TEST_F(AnswerStreamTest, AttachmentsAreCountedAndImagesNeedTheVisionComponent) {
  install(kVisionModel, true);
  chats::Attachment doc = storedFile("notes.txt", "text/plain", "document", "早先的文档");
  chats::Attachment image1 = storedFile("a.png", "image/png", "image", "PNG1");
  chats::Attachment image2 = storedFile("b.webp", "image/webp", "image", "WEBP");
  chats::Chat chat = chatWithQuestion("先看文档", {doc});
  // An answer between the two questions puts the document in an earlier turn, which shows that
  // attachments of the whole history are prepared, not just those of the latest question.
  ASSERT_TRUE(chats_->append(chat.id, chats::Message{"a1", "assistant", "好的", "", kVisionModel, {}, base::timestampNow(), ""}).ok());
  ASSERT_TRUE(chats_->append(chat.id, question("再看两张图", {image1, image2})).ok());
  chat = *chats_->get(chat.id);

  ScriptedEngine engine;
  engine.deltas = {{"图", ""}};
  http::ResponseRecorder recorder;
  answer(recorder, chat, kVisionModel, engine);
  std::vector<std::string> events = lines(recorder.body());
  // Loading, preparing, generating, one message and the final event. The count of 3 in the
  // preparing event is the earlier document plus the two new images.
  ASSERT_EQ(events.size(), 5u) << recorder.body();
  EXPECT_EQ(events[0], "{\"type\":\"loading\"}");
  EXPECT_EQ(events[1], "{\"attachment_count\":3,\"type\":\"preparing\"}");
  EXPECT_EQ(events[2], "{\"type\":\"generating\"}");
  EXPECT_EQ(events[4].rfind("{\"message\":", 0), 0u);

  const engine::ChatRequest& request = engine.requests.at(0);
  EXPECT_EQ(request.visionPath, base::joinPath(models_->dir(), models_->get(kVisionModel)->visionFilename));
  EXPECT_EQ(std::get<std::string>(request.messages[0].content), "先看文档" + documents::documentPrompt("notes.txt", "早先的文档"));
  // Index 2 is the latest question. With images its content becomes a list of parts, the text
  // first and then the images in order, whereas the document question above stays a plain string
  // with the extracted text appended.
  const auto& parts = std::get<std::vector<engine::ContentPart>>(request.messages[2].content);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "再看两张图");
  // The request the engine receives carries them inline.
  base::Json sent = *base::parseJson(*engine::completionRequestBody(kVisionModel, request.messages));
  const base::Json& content = sent["messages"][2]["content"];
  // The base64 of the four bytes "PNG1": "PNG" gives UE5H and the remaining "1" gives MQ==. The
  // media type comes from the attachment, as the bytes are not a real image.
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/png;base64,UE5HMQ==");
  EXPECT_EQ(content[2]["image_url"]["url"], "data:image/webp;base64,V0VCUA==");
}

// A failure before the engine is asked is the answer's stored reason, so the
// chat ends with an answer that says why and can be regenerated.
TEST_F(AnswerStreamTest, FailuresBeforeGenerationAreStoredAsTheAnswersReason) {
  chats::Attachment image = storedFile("a.png", "image/png", "image", "PNG");
  chats::Attachment missingImage = image;
  missingImage.path = "attachments/c/gone.png";
  // Holds nothing but two spaces, so the file can be read but extraction finds no text.
  chats::Attachment emptyDoc = storedFile("e.txt", "text/plain", "document", "  ");
  // The first two cases fail after the generating event, when the images are checked against the
  // model; the last two fail while attachments are prepared, so generating is not sent. In none of
  // them does the engine get a request.
  struct Case {
    const char* what;
    std::vector<chats::Attachment> attachments;
    std::string model;
    bool installVision;
    std::vector<std::string> events;
  } cases[] = {
      {"vision component missing", {image}, kVisionModel, false,
       {"{\"type\":\"loading\"}", "{\"attachment_count\":1,\"type\":\"preparing\"}", "{\"type\":\"generating\"}",
        "{\"error\":\"图片识别组件尚未下载：此会话中有图片，请在模型页为该模型补全图片能力，或选择其他支持图片的模型，"
        "也可以开始新会话\",\"type\":\"error\"}"}},
      {"image for a text model", {image}, kTextModel, false,
       {"{\"type\":\"loading\"}", "{\"attachment_count\":1,\"type\":\"preparing\"}", "{\"type\":\"generating\"}",
        "{\"error\":\"该模型不支持图片：此会话中有图片，请选择支持图片的模型继续，或开始新会话\",\"type\":\"error\"}"}},
      {"image file gone", {missingImage}, kVisionModel, true,
       {"{\"type\":\"loading\"}", "{\"attachment_count\":1,\"type\":\"preparing\"}",
        "{\"error\":\"读取会话图片失败\",\"type\":\"error\"}"}},
      {"document without text", {emptyDoc}, kTextModel, false,
       {"{\"type\":\"loading\"}", "{\"attachment_count\":1,\"type\":\"preparing\"}",
        lines(errorEvent(documents::extractDocument(home_.file(emptyDoc.path), "e.txt").error().message())).at(0)}},
  };
  // Installed without the image component, which the first case depends on. A later case adds the
  // component and it stays, so the order of the cases matters.
  install(kVisionModel, false);
  for (Case& c : cases) {
    if (c.installVision) install(kVisionModel, true);
    chats::Chat chat = chatWithQuestion("问", c.attachments);
    ScriptedEngine engine;
    http::ResponseRecorder recorder;
    answer(recorder, chat, c.model, engine);
    EXPECT_EQ(lines(recorder.body()), c.events) << c.what;
    EXPECT_TRUE(engine.requests.empty()) << c.what;
    // Taken from the expected event, so the client's error text and the stored reason have to be
    // the same string.
    std::string reason = base::parseJson(c.events.back())->at("error").get<std::string>();
    // Checks memory and disk alike, since a reason kept in memory alone would be lost on a
    // restart.
    for (const chats::Chat& kept : {*chats_->get(chat.id), storedChat(home_.path(), chat.id)}) {
      ASSERT_EQ(kept.messages.size(), 2u) << c.what;
      EXPECT_EQ(kept.messages[1].role, "assistant") << c.what;
      EXPECT_EQ(kept.messages[1].content, "") << c.what;
      EXPECT_EQ(kept.messages[1].error, reason) << c.what;
    }
    EXPECT_TRUE(chats_->prepareRegenerate(chat.id).ok()) << c.what;
  }
}

// A regeneration whose preparation fails leaves the chat ending in an answer
// that can be regenerated again, not with the bare question.
TEST_F(AnswerStreamTest, ARegenerationThatFailsBeforeGenerationCanBeRegeneratedAgain) {
  chats::Attachment doc = storedFile("notes.txt", "text/plain", "document", "内容");
  chats::Chat chat = chatWithQuestion("问", {doc});
  ASSERT_TRUE(chats_->append(chat.id, chats::Message{"a1", "assistant", "旧回答", "", kTextModel, {}, base::timestampNow(), ""}).ok());
  // The document was there for the first answer and is removed before the regeneration, so
  // preparation fails at a point where the old answer has already been given up.
  ASSERT_EQ(::unlink(home_.file(doc.path).c_str()), 0);

  base::Result<chats::Chat> regenerating = chats_->prepareRegenerate(chat.id);
  ASSERT_TRUE(regenerating.ok());
  ScriptedEngine engine;
  http::ResponseRecorder recorder;
  answer(recorder, *regenerating, kTextModel, engine);
  EXPECT_TRUE(engine.requests.empty());
  chats::Chat after = *chats_->get(chat.id);
  // The question plus the failed answer, which has taken the place of the old one.
  ASSERT_EQ(after.messages.size(), 2u);
  EXPECT_NE(after.messages[1].error, "");
  EXPECT_EQ(lines(recorder.body()).back(), lines(errorEvent(after.messages[1].error)).at(0));
  EXPECT_TRUE(chats_->prepareRegenerate(chat.id).ok());
}

// While an answer streams, chats.json gives it the reason it would have after
// a crash; the runtime's own answers never show it, and the end clears it.
TEST_F(AnswerStreamTest, AnAnswerInProgressIsStoredAsCutOffUntilItEnds) {
  updateInterval_ = std::chrono::milliseconds(0);
  chats::Chat chat = chatWithQuestion("问");
  ScriptedEngine engine;
  engine.deltas = {{"一", ""}, {"二", ""}};
  std::vector<std::string> onDisk;
  std::vector<std::string> inMemory;
  engine.afterDelta = [&](size_t) {
    // Forces the pending state to disk, so that the file read on the next line reflects the
    // current piece. A failed assertion here leaves the callback, not the whole test.
    ASSERT_TRUE(chats_->flush().ok());
    onDisk.push_back(storedChat(home_.path(), chat.id).messages.at(1).error);
    inMemory.push_back(chats_->get(chat.id)->messages.at(1).error);
  };
  http::ResponseRecorder recorder;
  answer(recorder, chat, kTextModel, engine);
  const std::string cut(chats::kCutUnexpectedly);
  // One entry per piece: at the same moment the file carries the cut-off reason and memory carries
  // none.
  EXPECT_EQ(onDisk, (std::vector<std::string>{cut, cut}));
  EXPECT_EQ(inMemory, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(storedChat(home_.path(), chat.id).messages.at(1).error, "");
  EXPECT_EQ(recorder.body().find(cut), std::string::npos);
}

// A question left unsaved by its endpoint and the empty answer reach the disk
// in one write, made while the engine is already asked; the client hears
// nothing until that write is done.
TEST_F(AnswerStreamTest, TheEngineIsAskedWhileTheQuestionIsSaved) {
  chats::Chat chat = *chats_->create("chat-model");
  // The question is in memory but not yet written, which leaves it to streamAnswer's first save.
  ASSERT_TRUE(chats_->append(chat.id, question("问"), chats::Durability::WithNextSave).ok());
  const int writesBefore = fileWrites_;
  std::promise<void> open;
  // A shared future can be waited on by more than one write. Once the gate is open, later saves
  // pass through at once.
  std::shared_future<void> gate = open.get_future().share();
  // Bounded, so that a save made before asking the engine fails the test
  // instead of hanging it.
  beforeWrite_ = [gate] { gate.wait_for(std::chrono::seconds(3)); };
  ScriptedEngine engine;
  engine.deltas = {{"答", ""}};
  int writesAtFirstPiece = -1;
  engine.afterDelta = [&](size_t) {
    // The count is read before the gate opens. With the save still held it equals writesBefore.
    // Had the save come before the engine was asked, its wait would have run out after three
    // seconds, the write would have been counted and the two numbers would differ. The script has
    // a single delta because set_value throws when called twice.
    writesAtFirstPiece = fileWrites_;
    open.set_value();
  };
  http::ResponseRecorder recorder;
  answer(recorder, *chats_->get(chat.id), kTextModel, engine);

  EXPECT_EQ(writesAtFirstPiece, writesBefore) << "the engine waited for the save";
  chats::Chat stored = storedChat(home_.path(), chat.id);
  ASSERT_EQ(stored.messages.size(), 2u);
  EXPECT_EQ(stored.messages[1].content, "答");
  EXPECT_EQ(lines(recorder.body()).front(), "{\"type\":\"loading\"}");
  EXPECT_EQ(lines(recorder.body()).back().rfind("{\"message\":", 0), 0u);
}

// When the question cannot be saved, the client gets an error answer and no
// event; the engine's work is stopped and the answer taken out again.
TEST_F(AnswerStreamTest, AFailedSaveAnswersWithAnErrorAndNoEvents) {
  chats::Chat chat = *chats_->create("chat-model");
  ASSERT_TRUE(chats_->append(chat.id, question("问"), chats::Durability::WithNextSave).ok());
  // Set after the append, so the failure hits the save made by streamAnswer.
  failWrites_ = true;
  ScriptedEngine engine;
  // This engine returns only once its context ends, so the test finishing at all shows that the
  // failed save cancels the generation.
  engine.runUntilCanceled = true;
  http::ResponseRecorder recorder;
  answer(recorder, *chats_->get(chat.id), kTextModel, engine);
  // The status can still be 500 because nothing was sent before the save failed; after a first
  // event it would already have gone out as 200.
  EXPECT_EQ(recorder.status(), 500);
  EXPECT_EQ(recorder.body(), "{\"error\":\"磁盘已满\"}\n");
  ASSERT_EQ(chats_->get(chat.id)->messages.size(), 1u);
  EXPECT_EQ(chats_->get(chat.id)->messages[0].role, "user");
}

TEST_F(AnswerStreamTest, ReportsTruncationOfTheHistory) {
  ASSERT_TRUE(settings_->set(8192).ok());
  // ASCII letters, so characters and bytes are the same number.
  auto runes = [](size_t n) { return std::string(n, 'x'); };
  // Costs 3000, 3000 and 200: the oldest does not fit beside the others.
  chats::Chat chat = chatWithQuestion(runes(2968));
  ASSERT_TRUE(chats_->append(chat.id, chats::Message{"a", "assistant", runes(2968), "", "m", {}, "t", ""}).ok());
  ASSERT_TRUE(chats_->append(chat.id, question(runes(168))).ok());
  ScriptedEngine engine;
  http::ResponseRecorder recorder;
  answer(recorder, chat = *chats_->get(chat.id), kTextModel, engine);
  std::vector<std::string> events = lines(recorder.body());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1],
            "{\"context_length\":8192,\"dropped_messages\":1,\"shortened_latest\":false,\"type\":\"context_truncated\"}");
  EXPECT_EQ(events[2], "{\"type\":\"generating\"}");
  EXPECT_EQ(engine.requests.at(0).messages.size(), 2u);
  EXPECT_EQ(engine.requests.at(0).contextLength, 8192);

  // One question of 10,000 characters is cut to 6120 and the marker.
  chats::Chat single = chatWithQuestion(runes(10000));
  ScriptedEngine second;
  http::ResponseRecorder recorder2;
  answer(recorder2, single, kTextModel, second);
  // The truncation event sits between loading and generating, as in the first half. A lone
  // question cannot be dropped, so it is shortened and dropped_messages stays 0.
  EXPECT_EQ(lines(recorder2.body()).at(1),
            "{\"context_length\":8192,\"dropped_messages\":0,\"shortened_latest\":true,\"type\":\"context_truncated\"}");
  EXPECT_EQ(std::get<std::string>(second.requests.at(0).messages.at(0).content),
            runes(6120) + std::string(base::kTruncationMarker));
  // The stored question stays whole.
  EXPECT_EQ(chats_->get(single.id)->messages.at(0).content, runes(10000));
}

TEST_F(AnswerStreamTest, EngineFailureKeepsThePartialAnswerAndRegenerationReplacesIt) {
  chats::Chat chat = chatWithQuestion("问");
  ScriptedEngine failing;
  failing.deltas = {{"半", "想"}};
  // The text has to arrive unchanged in three places: the error event, the message in memory and
  // the message on disk.
  failing.failure = base::Error("推理引擎返回 500 Internal Server Error：boom", base::ErrorKind::Http, 500);
  http::ResponseRecorder recorder;
  answer(recorder, chat, kTextModel, failing);
  std::vector<std::string> events = lines(recorder.body());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "{\"error\":\"推理引擎返回 500 Internal Server Error：boom\",\"type\":\"error\"}");
  chats::Chat after = *chats_->get(chat.id);
  ASSERT_EQ(after.messages.size(), 2u);
  EXPECT_EQ(after.messages[1].content, "半");
  EXPECT_EQ(after.messages[1].thinking, "想");
  EXPECT_EQ(after.messages[1].error, "推理引擎返回 500 Internal Server Error：boom");
  EXPECT_EQ(storedChat(home_.path(), chat.id).messages.at(1).error, after.messages[1].error);
  EXPECT_EQ(after.model, "chat-model");  // only a completed answer changes it

  base::Result<chats::Chat> regenerating = chats_->prepareRegenerate(chat.id);
  ASSERT_TRUE(regenerating.ok());
  ScriptedEngine working;
  working.deltas = {{"完整回答", ""}};
  http::ResponseRecorder again;
  answer(again, *regenerating, kTextModel, working);
  after = *chats_->get(chat.id);
  // Still two messages: the regenerated answer replaces the failed one, and its thinking and error
  // are gone with it.
  ASSERT_EQ(after.messages.size(), 2u);
  EXPECT_EQ(after.messages[1].content, "完整回答");
  EXPECT_EQ(after.messages[1].thinking, "");
  EXPECT_EQ(after.messages[1].error, "");
  EXPECT_EQ(working.requests.at(0).messages.size(), 1u);  // the failed answer is not sent back
}

// Text and image questions share one engine: the image component goes with
// every question to a model that has it installed.
TEST_F(AnswerStreamTest, TheImageComponentIsLoadedWheneverItIsInstalled) {
  install(kVisionModel, false);
  ScriptedEngine withoutComponent;
  http::ResponseRecorder first;
  // The question has no image, so the empty path results from the missing component and not from
  // the question; the second half asks the same question with the component installed.
  answer(first, chatWithQuestion("只有文字"), kVisionModel, withoutComponent);
  EXPECT_EQ(withoutComponent.requests.at(0).visionPath, "");

  install(kVisionModel, true);
  ScriptedEngine withComponent;
  http::ResponseRecorder second;
  answer(second, chatWithQuestion("只有文字"), kVisionModel, withComponent);
  EXPECT_EQ(withComponent.requests.at(0).visionPath,
            base::joinPath(models_->dir(), models_->get(kVisionModel)->visionFilename));
}

// An answer cut off by the end of the runtime keeps why; the client, gone
// with the runtime, hears nothing more.
TEST_F(AnswerStreamTest, AnAnswerCutOffByShutdownStoresWhy) {
  chats::Chat chat = chatWithQuestion("问");
  ScriptedEngine engine;
  engine.deltas = {{"一半", ""}};
  engine.runUntilCanceled = true;
  base::ContextPtr runtime = base::Context::withCancel(nullptr);
  // Cancels the runtime's context, not the stream's. The engine, blocked in runUntilCanceled,
  // returns only if its own context ends along with the runtime's.
  engine.afterDelta = [&](size_t) { runtime->cancel(); };
  // Built by hand instead of through answer(), because the runtime context has to be added before
  // the stream starts.
  AnswerServices s = services(engine);
  s.runtime = runtime;
  http::ResponseRecorder recorder;
  streamAnswer(recorder, chat, *models_->get(kTextModel), s);
  EXPECT_EQ(lines(recorder.body()).back(), "{\"content\":\"一半\",\"type\":\"message\"}");
  chats::Message stored = storedChat(home_.path(), chat.id).messages.at(1);
  EXPECT_EQ(stored.content, "一半");
  EXPECT_EQ(stored.error, "回答已中断：Velmo 在回答完成前退出了");
}

TEST_F(AnswerStreamTest, StopEndsTheResponseWithoutAnotherEventAndKeepsThePartialAnswer) {
  chats::Chat chat = chatWithQuestion("问");
  ScriptedEngine engine;
  engine.deltas = {{"", "思考中"}, {"部分", ""}};
  engine.runUntilCanceled = true;
  engine.afterDelta = [&](size_t i) {
    if (i == 1) {
      // The stop endpoint runs on another thread.
      std::thread([&] { EXPECT_TRUE(streams_.cancelStream(chat.id)); }).join();
    }
  };
  http::ResponseRecorder recorder;
  answer(recorder, chat, kTextModel, engine);
  std::vector<std::string> events = lines(recorder.body());
  // Loading, generating, one thinking and one message event; neither a final event nor an error
  // follows the stop.
  ASSERT_EQ(events.size(), 4u) << recorder.body();
  EXPECT_EQ(events.back(), "{\"content\":\"部分\",\"type\":\"message\"}");
  chats::Chat after = *chats_->get(chat.id);
  EXPECT_EQ(after.messages.at(1).content, "部分");
  EXPECT_EQ(after.messages.at(1).thinking, "思考中");
  EXPECT_EQ(after.messages.at(1).error, "");  // the user stopped it: nothing to explain
  EXPECT_EQ(after.model, "chat-model");
  EXPECT_FALSE(streams_.cancelStream(chat.id));  // cleared when the stream ended
}

TEST_F(AnswerStreamTest, GenerationOutlivesAClientThatWentAway) {
  chats::Chat chat = chatWithQuestion("问");
  ScriptedEngine engine;
  for (int i = 0; i < 50; ++i) engine.deltas.push_back({std::to_string(i % 10), ""});
  http::ResponseRecorder recorder;
  recorder.failWritesAfter(60);  // the client is gone after the first events
  // The scripted engine gives up as soon as the sink returns an error. All 50 digits can reach the
  // store only if failed writes to the client are not reported back through the sink.
  answer(recorder, chat, kTextModel, engine);
  EXPECT_EQ(recorder.body().find("done"), std::string::npos);
  chats::Chat after = *chats_->get(chat.id);
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i % 10);
  EXPECT_EQ(after.messages.at(1).content, expected);
  // The answer counts as completed although the client saw no end of it.
  EXPECT_EQ(after.model, kTextModel);
}

TEST_F(AnswerStreamTest, ANewerAnswerInTheSameChatCancelsTheOlder) {
  chats::Chat chat = chatWithQuestion("第一问");
  ScriptedEngine older;
  older.deltas = {{"旧", ""}};
  older.runUntilCanceled = true;
  std::promise<void> olderStreaming;
  older.afterDelta = [&](size_t) { olderStreaming.set_value(); };
  http::ResponseRecorder olderRecorder;
  std::thread olderThread([&] { answer(olderRecorder, chat, kTextModel, older); });
  // Makes sure the older stream is running and has delivered its piece before the second question
  // is added; without the wait the two answers could start in either order.
  olderStreaming.get_future().wait();

  ASSERT_TRUE(chats_->append(chat.id, question("第二问")).ok());
  ScriptedEngine newer;
  newer.deltas = {{"新", ""}};
  http::ResponseRecorder newerRecorder;
  answer(newerRecorder, *chats_->get(chat.id), kTextModel, newer);
  // The older engine runs until canceled, so this join returns only because the newer answer ended
  // the older stream.
  olderThread.join();

  EXPECT_EQ(lines(olderRecorder.body()).back(), "{\"content\":\"旧\",\"type\":\"message\"}");
  EXPECT_EQ(lines(newerRecorder.body()).back().rfind("{\"message\":", 0), 0u);
  chats::Chat after = *chats_->get(chat.id);
  ASSERT_EQ(after.messages.size(), 4u);
  // The older answer finishes when it is no longer the last message, and its text still belongs in
  // its own place between the two questions.
  EXPECT_EQ(after.messages[1].content, "旧");
  EXPECT_EQ(after.messages[2].content, "第二问");
  EXPECT_EQ(after.messages[3].content, "新");
}

TEST_F(AnswerStreamTest, PartialAnswersReachMemoryNoMoreOftenThanTheInterval) {
  struct Case {
    std::chrono::milliseconds interval;
    // An interval of zero stores each piece as it comes; an hour is longer than the test runs, so
    // only the end of the stream stores the text.
    bool savedWhileStreaming;
  } cases[] = {{std::chrono::milliseconds(0), true}, {std::chrono::hours(1), false}};
  for (const Case& c : cases) {
    updateInterval_ = c.interval;
    chats::Chat chat = chatWithQuestion("问");
    ScriptedEngine engine;
    engine.deltas = {{"一", ""}, {"二", ""}, {"三", ""}};
    std::vector<std::string> seen;
    engine.afterDelta = [&](size_t) { seen.push_back(chats_->get(chat.id)->messages.at(1).content); };
    http::ResponseRecorder recorder;
    answer(recorder, chat, kTextModel, engine);
    if (c.savedWhileStreaming) {
      EXPECT_EQ(seen, (std::vector<std::string>{"一", "一二", "一二三"}));
    } else {
      // The message at index 1 exists from the start with empty content, so at(1) is valid before
      // any text is stored.
      EXPECT_EQ(seen, (std::vector<std::string>{"", "", ""}));
    }
    EXPECT_EQ(chats_->get(chat.id)->messages.at(1).content, "一二三");
  }
}

TEST_F(AnswerStreamTest, DeletingTheChatEndsTheStreamAtTheNextSave) {
  // With no interval each piece triggers a save, which fixes the piece at which the missing chat
  // is noticed.
  updateInterval_ = std::chrono::milliseconds(0);
  chats::Chat chat = chatWithQuestion("问");
  ScriptedEngine engine;
  engine.deltas = {{"一", ""}, {"二", ""}, {"三", ""}};
  engine.afterDelta = [&](size_t i) {
    if (i == 0) {
      ASSERT_TRUE(chats_->deleteChat(chat.id).ok());
    }
  };
  http::ResponseRecorder recorder;
  answer(recorder, chat, kTextModel, engine);
  std::vector<std::string> events = lines(recorder.body());
  EXPECT_EQ(events.back(), "{\"error\":\"会话不存在\",\"type\":\"error\"}");
  // The chat is deleted after "一". The piece "二" is still sent, then its save finds no chat and
  // the sink returns that error, so "三" is never handed out.
  EXPECT_EQ(events[events.size() - 2], "{\"content\":\"二\",\"type\":\"message\"}");
  // Ending the stream must neither bring the deleted chat back nor leave its entry in the
  // registry.
  EXPECT_FALSE(chats_->get(chat.id).has_value());
  EXPECT_FALSE(streams_.cancelStream(chat.id));
}

}  // namespace
}  // namespace velmo::answers
