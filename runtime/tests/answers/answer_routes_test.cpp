#include "answers/answer_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "chats/chat_routes.h"
#include "chats/chat_store.h"
#include "documents/fixtures.h"
#include "engine/manager.h"
#include "models/store.h"
#include "settings/settings_store.h"
#include "support/handler_call.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velmo::answers {
namespace {

using testing::Response;
using testing::TempDir;

// Used as the model that cannot read images. Several bodies below spell this id out, so a change
// here has to be made there too.
constexpr char kTextModel[] = "qwen3-1.7b-q4";
// Reads images, but only when its vision file is installed as well.
constexpr char kVisionModel[] = "qwen3.5-4b-q4";

std::string b64(const std::string& bytes) {
  std::string out;
  base::appendBase64(out, bytes);
  return out;
}

// One element of "attachments" as a client sends it; `bytes` is the raw content and is encoded
// here.
base::Json upload(const std::string& name, const std::string& mediaType, const std::string& bytes) {
  return base::Json{{"name", name}, {"media_type", mediaType}, {"data", b64(bytes)}};
}

// The "attachments" key is written even when there are no uploads, so these bodies also cover the
// empty list.
std::string question(const std::string& content, const std::string& model, std::vector<base::Json> uploads = {}) {
  base::Json body{{"content", content}, {"model", model}, {"attachments", base::Json::array()}};
  for (auto& u : uploads) body["attachments"].push_back(std::move(u));
  return body.dump();
}

// The message is pasted in without escaping, so it must hold nothing that JSON would escape, such
// as a quote. The newline is the one that ends every JSON response.
std::string error(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// The answer routes beside the chat routes, on the stores of one data
// directory, as the runtime serves them.
class AnswerRoutes : public ::testing::Test {
 protected:
  // The stores have to exist before the routes are registered, because they are dereferenced
  // there. The assertions end the setup early if one could not be opened.
  void SetUp() override {
    auto store = models::Store::create(home_.file("models"));
    ASSERT_TRUE(store.ok());
    models_ = *store;
    auto chats = chats::newChatStore(home_.file("chats.json"));
    ASSERT_TRUE(chats.ok()) << chats.error().message();
    chats_ = std::move(*chats);
    auto settings = settings::newSettingsStore(home_.file("settings.json"));
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    settings_ = std::move(*settings);
    chats::registerChatRoutes(router_, {*chats_, *engine_, home_.path()});
    registerAnswerRoutes(router_, {*chats_, *settings_, *models_, engine_, home_.path(), lifetime_});
  }

  // Files of four bytes are enough for these tests, as no engine ever loads them. Without
  // `withVision` an image model is left in the state where its main file is there and its vision
  // component is missing. The id must be one the model store knows, since the result is
  // dereferenced unchecked.
  void install(const std::string& id, bool withVision) {
    models::Model model = *models_->get(id);
    ASSERT_TRUE(base::writeFileAtomic(base::joinPath(models_->dir(), model.filename), "gguf").ok());
    if (withVision) {
      ASSERT_TRUE(base::writeFileAtomic(base::joinPath(models_->dir(), model.visionFilename), "proj").ok());
    }
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return testing::callRouter(router_, method, path, body);
  }

  std::string createChat(const std::string& model = kTextModel) {
    Response created = call("POST", "/v1/chats", "{\"model\":\"" + model + "\"}");
    EXPECT_EQ(created.status, 201);
    return base::parseJson(created.body)->at("id").get<std::string>();
  }

  std::vector<std::string> storedFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing attachments folder gives an empty list instead of an
    // exception; that is the normal state before the first upload.
    for (auto& entry : std::filesystem::recursive_directory_iterator(home_.file("attachments"), ec)) {
      if (entry.is_regular_file()) out.push_back(entry.path().string());
    }
    return out;
  }

  // Must stay the first member: the engine below is created from its paths, and being destroyed
  // last it keeps the directory in place until the stores and the engine are gone.
  TempDir home_;
  // No engine binary: answers end with the engine's error, which is all
  // these tests need from the stream.
  std::shared_ptr<engine::Manager> engine_ =
      engine::Manager::create(home_.file("no-such-llama-server"), home_.path());
  std::shared_ptr<models::Store> models_;
  std::unique_ptr<chats::ChatStore> chats_;
  std::unique_ptr<settings::SettingsStore> settings_;
  // A context without a parent; no test cancels it, so no answer here ends for that reason.
  const base::ContextPtr lifetime_ = base::Context::withCancel(nullptr);
  // Declared last and so destroyed first, before the stores that its handlers work on.
  http::Router router_;
};

// Every refusal of a question, in the order the checks run; none of them
// leaves a message or a file behind.
TEST_F(AnswerRoutes, QuestionChecksRunInOrderAndLeaveNothingBehind) {
  install(kTextModel, false);
  // Only the main file is installed, which the case without the vision component needs. The model
  // qwen3-4b-q4 is left out on purpose for the case of a known model that is not downloaded.
  install(kVisionModel, false);
  std::string id = createChat();
  // One more than the six uploads a question may have.
  std::vector<base::Json> seven(7, upload("a.png", "image/png", "x"));
  const std::string formatError = "请求格式错误或附件总大小超出限制";
  // Several cases break two rules at once, and the expected message shows which check comes first.
  // Seven files sent to a missing chat give the 400 about the number of files, not the 404, so the
  // count is checked before the chat is looked up. The case over 60 MiB has a text of exactly 60
  // MiB, and the 14 bytes of JSON around it push the body over. The blank question holds an
  // ideographic space (U+3000), which must count as blank too.
  struct Case {
    std::string what;
    std::string chat;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"not json", id, "{", 400, formatError},
      {"content of the wrong type", id, "{\"content\":1,\"model\":\"m\"}", 400, formatError},
      {"upload of the wrong type", id, "{\"content\":\"q\",\"attachments\":[\"x\"]}", 400, formatError},
      {"over 60 MiB", id, "{\"content\":\"" + std::string(60 * 1024 * 1024, 'a') + "\"}", 400, formatError},
      {"no text, no file", id, question(" \u3000\n", kTextModel), 400, "问题不能为空"},
      {"seven files, missing chat", "nope", question("q", kTextModel, seven), 400, "一次最多发送 6 个附件"},
      {"missing chat", "nope", question("q", kTextModel), 404, "会话不存在"},
      {"unknown model", id, question("q", "no-such-model"), 400, "模型尚未安装"},
      {"model not downloaded", id, question("q", "qwen3-4b-q4"), 400, "模型尚未安装"},
      {"image for a text model", id,
       question("q", kTextModel, {upload("n.txt", "text/plain", "ok"), upload("a.png", "image/png", "x")}), 400,
       "当前模型不支持图片"},
      {"image without the vision component", id, question("q", kVisionModel, {upload("a.png", "image/png", "x")}),
       400, "图片识别组件尚未下载"},
      {"bmp image", id, question("q", kTextModel, {upload("n.txt", "text/plain", "ok"), upload("a.bmp", "image/bmp", "x")}),
       400, "当前模型不支持图片"},
      {"unsupported document", id,
       question("q", kTextModel, {upload("n.txt", "text/plain", "ok"), upload("notes.xyz", "application/octet-stream", "x")}),
       400, "暂不支持该文件格式"},
      {"broken data", id, R"({"content":"q","model":"qwen3-1.7b-q4","attachment":{"name":"a.txt","media_type":"text/plain","data":"%%"}})",
       400, "附件数据无效"},
      // A document's check is reading its text, which needs its file: its
      // refusal still comes before the checks of the uploads after it, and
      // an earlier document written meanwhile is removed.
      {"document without text, then an unsupported file", id,
       question("q", kTextModel,
                {upload("n.txt", "text/plain", "ok"), upload("empty.txt", "text/plain", " \n "),
                 upload("notes.xyz", "application/octet-stream", "x")}),
       400, "没有提取到可读文字；扫描版 PDF 请转换为图片后上传"},
      {"document without text, then an image for a text model", id,
       question("q", kTextModel, {upload("empty.txt", "text/plain", " "), upload("a.png", "image/png", "x")}), 400,
       "没有提取到可读文字；扫描版 PDF 请转换为图片后上传"},
  };
  for (const Case& c : cases) {
    Response answer = call("POST", "/v1/chats/" + c.chat + "/messages", c.body);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, error(c.message)) << c.what;
    // Checked after each case, because all cases share one directory and a leftover file should be
    // reported under the case that caused it.
    EXPECT_TRUE(storedFiles().empty()) << c.what;
  }
  // One look at the end is enough for the messages: a question stored by any of the cases would
  // still be in the chat.
  EXPECT_TRUE(base::parseJson(call("GET", "/v1/chats/" + id).body)->at("messages").empty());
}

// Bodies as other clients may write them: escapes anywhere in strings, and
// faults the parser meets only deep inside (a broken upload after a good one,
// a body cut short, garbage after the object, an invalid value under a key
// nobody reads).
TEST_F(AnswerRoutes, QuestionBodiesAreReadExactlyAndFaultsLeaveNothingBehind) {
  install(kTextModel, false);
  std::string id = createChat();
  std::string bytes;
  // Only the low eight bits are kept, so the values run through the whole byte range: i = 9 gives
  // 279 + 1 = 280, stored as 24. The 3000 bytes make 4000 base64 characters without padding.
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>(i * 31 + i / 7);
  std::string data = b64(bytes);
  // Without a slash in the data the escaped copy below would equal the plain one and the test
  // would prove nothing about escapes.
  ASSERT_NE(data.find('/'), std::string::npos);
  std::string escapedData;  // every '/' written as "\/", as some JSON writers do
  for (char c : data) escapedData += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string model = std::string("\"model\":\"") + kTextModel + "\"";
  // A complete upload that is valid by itself; the faulty bodies put it in front of the fault.
  const std::string good = R"({"name":"good.txt","media_type":"text/plain","data":")" + b64("readable text") + "\"}";

  Response accepted = call("POST", "/v1/chats/" + id + "/messages",
                         R"({"content":"\u95ee\ud83d ",)" + model + R"(,"extra":{"nested":[1,2.5e3,null,true,"\n"]},)" +
                             R"("attachments":[{"name":"dir\/\u62a5\u544a.txt","media_type":"text\/plain","data":")" +
                             escapedData + "\"}]}  \n");
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  base::Json message = base::parseJson(call("GET", "/v1/chats/" + id).body)->at("messages").at(0);
  // The space at the end of the content is gone as well: questions are stored trimmed.
  EXPECT_EQ(message["content"], "问\xEF\xBF\xBD");  // a lone surrogate escape reads as U+FFFD
  // The escaped "dir/" in front is dropped, so only the last part of the path is kept as the name.
  EXPECT_EQ(message["attachments"][0]["name"], "报告.txt");
  EXPECT_EQ(message["attachments"][0]["media_type"], "text/plain");
  // The stored path is relative to the data directory. Comparing all 3000 bytes would show any
  // character lost or changed while the escapes were undone.
  EXPECT_EQ(base::readFile(home_.file(message["attachments"][0]["path"])).value(), bytes);

  // The refused questions go to a chat of their own, so that its message list must still be empty
  // at the end.
  std::string otherChat = createChat();
  const std::string formatError = "请求格式错误或附件总大小超出限制";
  // A valid body from which the cut cases are made. It ends in the 20 base64 characters of
  // "readable text" and four closing characters, so cutting 20 leaves the first four characters of
  // the data, and cutting one removes just the last brace.
  const std::string full = "{\"content\":\"q\"," + model + ",\"attachments\":[" + good + "," + good + "]}";
  // Two kinds of fault are told apart. Whatever breaks the JSON or gives a field the wrong type
  // gets the format error, and that includes a raw line break inside a string, which JSON forbids.
  // Only base64 that is broken within well-formed JSON gets the message about the attachment's
  // data.
  struct Case {
    std::string what;
    std::string body;
    std::string message;
  } cases[] = {
      {"broken base64 after a good upload",
       "{" + model + ",\"attachments\":[" + good + R"(,{"name":"b.txt","media_type":"text/plain","data":"Zm9v%"}]})",
       "附件数据无效"},
      {"line break inside the data", "{" + model + ",\"attachments\":[" + good + R"(,{"name":"b.txt","data":"Zm9v)" +
       "\n" + R"(YmFy"}]})", formatError},
      {"cut short inside the data", full.substr(0, full.size() - 20), formatError},
      {"cut short after the object's last value", full.substr(0, full.size() - 1), formatError},
      {"garbage after the object", full + " x", formatError},
      {"invalid value under an unknown key", R"({"x":tru,"content":"q"})", formatError},
      {"broken escape in a name", "{" + model + R"(,"attachments":[{"name":"\u12","data":"Zm9v"}]})", formatError},
      {"data of the wrong type", "{" + model + R"(,"attachment":{"name":"a.txt","data":5}})", formatError},
  };
  for (const Case& c : cases) {
    Response answer = call("POST", "/v1/chats/" + otherChat + "/messages", c.body);
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_EQ(answer.body, error(c.message)) << c.what;
    EXPECT_EQ(storedFiles().size(), 1u) << c.what;  // the accepted question's only
  }
  EXPECT_TRUE(base::parseJson(call("GET", "/v1/chats/" + otherChat).body)->at("messages").empty());
}

// The sizes are chosen to pass the body limit and fail the upload limit. Three files of 14 MiB are
// 44,040,192 bytes, above 40 MB even when counted as 40 MiB (41,943,040), while two would fit. As
// base64 they take 58,720,260 characters, below the 62,914,560 bytes of 60 MiB, so the answer is
// the one about the attachments and not the format error.
TEST_F(AnswerRoutes, UploadsOverFortyMegabytesInAllAreAllRemoved) {
  // The vision file is needed here; without it the images would be refused for the missing
  // component before their size mattered.
  install(kVisionModel, true);
  std::string id = createChat(kVisionModel);
  // Built by hand: encoding 56 MB through a JSON tree would dominate the test.
  const std::string data = b64(std::string(14 * 1024 * 1024, 'p'));
  // The text is empty on purpose: a question that brings files is not refused as an empty one.
  std::string body = "{\"content\":\"\",\"model\":\"" + std::string(kVisionModel) + "\",\"attachments\":[";
  for (int i = 1; i <= 3; ++i) {
    body += (i > 1 ? "," : "") + std::string("{\"name\":\"") + std::to_string(i) +
            ".png\",\"media_type\":\"image/png\",\"data\":\"" + data + "\"}";
  }
  body += "]}";
  Response answer = call("POST", "/v1/chats/" + id + "/messages", body);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, error("附件总大小不能超过 40 MB"));
  EXPECT_TRUE(storedFiles().empty());
  // Every upload is checked before any is written: not even the folder was made.
  EXPECT_FALSE(base::pathExists(home_.file("attachments/" + id)));
  EXPECT_TRUE(base::parseJson(call("GET", "/v1/chats/" + id).body)->at("messages").empty());
}

// A question whose save failed stays in the chat (the store keeps it and
// writes it with its next save), so its files must stay too: every later
// answer of the chat reads them again.
TEST_F(AnswerRoutes, QuestionKeptAfterAFailedSaveKeepsItsFiles) {
  install(kVisionModel, true);
  // Created while saves still work; the blocker below would get in the way of this one too.
  std::string id = createChat(kVisionModel);
  const std::string blocker = home_.file("chats.json.tmp");  // a directory there makes every save fail
  ASSERT_TRUE(base::ensureDir(blocker).ok());
  Response failed = call("POST", "/v1/chats/" + id + "/messages",
                       question("看图", kVisionModel, {upload("a.png", "image/png", "PNG")}));
  // The client is told of the failure although the question stays in the chat, which is why the
  // messages are read back below.
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("\"error\""), std::string::npos) << failed.body;
  base::Json messages = base::parseJson(call("GET", "/v1/chats/" + id).body)->at("messages");
  ASSERT_EQ(messages.size(), 1u);
  // Compares the whole list, so it fails both when the image is missing and when a second file was
  // left beside it.
  EXPECT_EQ(storedFiles(), std::vector<std::string>{home_.file(messages[0]["attachments"][0]["path"])});

  // With the directory gone, saves can succeed again, and the next question is accepted.
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  Response next = call("POST", "/v1/chats/" + id + "/messages", question("再问", kVisionModel));
  EXPECT_EQ(next.status, 200);
  // The new question has no upload, but the image of the first belongs to the history. Failures
  // during an answer arrive inside the stream with status 200, so the body has to be searched for
  // the message about an unreadable image.
  EXPECT_EQ(next.body.find("读取会话图片失败"), std::string::npos) << next.body;
  EXPECT_NE(next.body.find("{\"type\":\"generating\"}\n"), std::string::npos) << next.body;
}

TEST_F(AnswerRoutes, AcceptedQuestionIsStoredWithItsFilesAndStreamed) {
  install(kVisionModel, true);
  std::string id = createChat(kVisionModel);
  // The older single-file form.
  std::string body = R"({"content":"  看这张图  ","model":")" + std::string(kVisionModel) +
                     R"(","attachment":{"name":"dir/photo.JPG","media_type":"image/png","data":")" + b64("PNGDATA") +
                     "\"}}";
  Response answer = call("POST", "/v1/chats/" + id + "/messages", body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/x-ndjson");
  // rfind with position 0 can match only at the start, which makes this a prefix check. It fixes
  // the order of the events and stops where the engine's own error text begins.
  EXPECT_EQ(answer.body.rfind("{\"type\":\"loading\"}\n{\"attachment_count\":1,\"type\":\"preparing\"}\n"
                              "{\"type\":\"generating\"}\n{\"error\":",
                              0),
            0u)
      << answer.body;

  base::Json chat = *base::parseJson(call("GET", "/v1/chats/" + id).body);
  // The title comes from the first question, trimmed like its content.
  EXPECT_EQ(chat["title"], "看这张图");
  EXPECT_EQ(chat["model"], kVisionModel);
  ASSERT_EQ(chat["messages"].size(), 2u);  // the question and the (empty) failed answer
  const base::Json& message = chat["messages"][0];
  EXPECT_EQ(message["content"], "看这张图");
  ASSERT_EQ(message["attachments"].size(), 1u);
  const base::Json& attachment = message["attachments"][0];
  EXPECT_EQ(attachment["name"], "photo.JPG");
  EXPECT_EQ(attachment["kind"], "image");
  // Counts the seven decoded bytes of "PNGDATA", not the twelve characters of its base64.
  EXPECT_EQ(attachment["size"], 7);
  std::string path = attachment["path"];
  EXPECT_EQ(path.rfind("attachments/" + id + "/", 0), 0u);
  // The extension follows the media type, not the name: the upload was called photo.JPG but
  // declared image/png. Its bytes are no real PNG, so they cannot have decided it.
  EXPECT_EQ(path.substr(path.size() - 4), ".png");

  // An image is addressed by the id of its message and its index in that message's attachments,
  // never by its path on disk.
  std::string preview = "/v1/chats/" + id + "/messages/" + message["id"].get<std::string>() + "/attachments/";
  Response image = call("GET", preview + "0");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "PNGDATA");
  EXPECT_EQ(image.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(image.headers.get("Cache-Control"), "no-store");
  // Keeps a browser from guessing another type for bytes that came from an upload.
  EXPECT_EQ(image.headers.get("X-Content-Type-Options"), "nosniff");

  // An index that is a number but has no attachment is a 404, like an unknown message. One that is
  // negative, not a number or too large is a 400; the 20 digits of the last exceed even an
  // unsigned 64-bit integer, so this also covers overflow while parsing.
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {preview + "1", 404, "图片附件不存在"},
      {preview + "-1", 400, "附件索引无效"},
      {preview + "x", 400, "附件索引无效"},
      {preview + "99999999999999999999", 400, "附件索引无效"},
      {"/v1/chats/" + id + "/messages/other/attachments/0", 404, "图片附件不存在"},
  };
  for (const Case& c : cases) {
    Response a = call("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, error(c.message)) << c.path;
  }

  // The message still lists the attachment, but its file is gone; the client gets the same answer
  // as for an index that does not exist.
  ASSERT_EQ(::unlink(home_.file(path).c_str()), 0);
  EXPECT_EQ(call("GET", preview + "0").body, error("图片附件不存在"));
}

TEST_F(AnswerRoutes, RegenerateAndStop) {
  install(kTextModel, false);
  std::string id = createChat();
  // Shows the order of the checks: the body, then the model, then the chat, then whether there is
  // an answer to replace. The missing chat with a model that is not installed gets the message
  // about the model. Unlike for a new question, a missing chat is a 400 here.
  struct Case {
    std::string chat;
    std::string body;
    std::string message;
  } cases[] = {
      {id, "{\"model\":[]}", "请求格式错误"},
      {"nope", "{\"model\":\"qwen3-4b-q4\"}", "模型尚未安装"},
      {"nope", "{\"model\":\"qwen3-1.7b-q4\"}", "会话不存在"},
      {id, "{\"model\":\"qwen3-1.7b-q4\"}", "当前没有可重新生成的回复"},
  };
  for (const Case& c : cases) {
    Response answer = call("POST", "/v1/chats/" + c.chat + "/regenerate", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.body, error(c.message)) << c.body;
  }

  // A question whose answer failed leaves an assistant message to replace.
  Response asked = call("POST", "/v1/chats/" + id + "/messages", question("问", kTextModel));
  EXPECT_NE(asked.body.find("\"type\":\"error\""), std::string::npos);
  Response regenerated = call("POST", "/v1/chats/" + id + "/regenerate", "{\"model\":\"qwen3-1.7b-q4\"}");
  EXPECT_EQ(regenerated.status, 200);
  // No "preparing" event comes between the two, since this chat has no attachments.
  EXPECT_EQ(regenerated.body.rfind("{\"type\":\"loading\"}\n{\"type\":\"generating\"}\n", 0), 0u);
  // Still the question and one answer: the new answer took the place of the old one and was not
  // added after it.
  EXPECT_EQ(base::parseJson(call("GET", "/v1/chats/" + id).body)->at("messages").size(), 2u);

  // The calls above return only when their streams have ended, so nothing is running. Stopping is
  // then no error; "ok" just says that there was nothing to stop.
  Response stopped = call("POST", "/v1/chats/" + id + "/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "{\"ok\":false}\n");
}

// A chat whose history holds an image cannot go on with a model that cannot
// read it: the refusal says what to do, and nothing is stored or removed.
TEST_F(AnswerRoutes, ImagesInTheHistoryNeedAModelThatReadsThem) {
  install(kTextModel, false);
  install(kVisionModel, true);
  std::string id = createChat(kVisionModel);
  // Leaves the image in the history together with a failed answer, so the chat has two messages
  // and also something to regenerate.
  Response asked = call("POST", "/v1/chats/" + id + "/messages",
                      question("看图", kVisionModel, {upload("a.png", "image/png", "PNG")}));
  ASSERT_EQ(asked.status, 200);
  const std::string textOnly =
      error("该模型不支持图片：此会话中有图片，请选择支持图片的模型继续，或开始新会话");
  // This question brings no image itself; the refusal comes from the history alone, and its text
  // differs from the one for a new image upload. Regenerating must give the same text.
  EXPECT_EQ(call("POST", "/v1/chats/" + id + "/messages", question("接着说", kTextModel)).body, textOnly);
  EXPECT_EQ(call("POST", "/v1/chats/" + id + "/regenerate", "{\"model\":\"qwen3-1.7b-q4\"}").body, textOnly);
  models::Model vision = *models_->get(kVisionModel);
  // Takes away only the vision file. The model still counts as installed but can no longer read
  // images, and the message changes to one that says how to restore that.
  ASSERT_EQ(::unlink(base::joinPath(models_->dir(), vision.visionFilename).c_str()), 0);
  EXPECT_EQ(call("POST", "/v1/chats/" + id + "/messages", question("接着说", kVisionModel)).body,
            error("图片识别组件尚未下载：此会话中有图片，请在模型页为该模型补全图片能力，或选择其他支持图片的模型，"
                  "也可以开始新会话"));
  // The question and its (failed) answer are still there.
  EXPECT_EQ(base::parseJson(call("GET", "/v1/chats/" + id).body)->at("messages").size(), 2u);
}

// Pins down a race with a helper script in place of the PDF reader. The script reports that it has
// started and then waits, the test deletes the chat in that gap, and the script is let go. Both
// outcomes of the reading must end as if the chat had never been there.
TEST_F(AnswerRoutes, AQuestionWhoseChatIsDeletedWhileItsFilesAreStoredFindsNoChat) {
  install(kTextModel, false);
  std::string pdf = velmo::testing::pdfDocument({velmo::testing::latinPage("race")});
  // The chat is deleted while the PDF is read: the reader loses its file, or
  // (with a copy of its own) succeeds, and the note after it is stored anew.
  for (bool readerKeepsACopy : {false, true}) {
    SCOPED_TRACE(readerKeepsACopy ? "the PDF is read" : "the PDF is gone");
    std::string id = createChat();
    TempDir gate;
    // A piece of shell for the script: the path of the copy, which survives the deletion, or the
    // script's own variable with the original path, which the deletion removes.
    std::string read = readerKeepsACopy ? "'" + gate.file("copy.pdf") + "'" : "\"$input\"";
    std::string helper = gate.file("pdf-helper");
    // The script takes the PDF's path from standard input, copies the file, creates "started" and
    // waits for "release" before it passes a path on to the real reader. The wait ends after 3000
    // rounds of 0.01 s, about 30 seconds, so a failed test leaves no script running for good. Mode
    // 0700 makes it executable.
    ASSERT_TRUE(base::writeFileAtomic(helper,
                                      "#!/bin/sh\ninput=$(cat)\n[ -n \"$input\" ] || exit 1\n"
                                      "cp \"$input\" '" + gate.file("copy.pdf") + "'\n"
                                      ": > '" + gate.file("started") + "'\n"
                                      "i=0\nwhile [ ! -e '" + gate.file("release") + "' ] && [ $i -lt 3000 ]; do\n"
                                      "  sleep 0.01; i=$((i + 1))\ndone\n"
                                      "printf '%s' " + read + " | exec '" VELMO_BUILD_DIR "/runtime/velmo-pdf-text'\n",
                                      0700)
                    .ok());
    // Set before the asking thread starts and restored at the end of each round, after the thread
    // was joined, so the environment does not change while a request may read it.
    velmo::testing::ScopedEnv useHelper("VELMO_PDF_HELPER", helper.c_str());

    Response asked;
    // The request needs a thread of its own, because it does not return until the script is
    // released, and the release comes only after the deletion below. `asked` is read only after
    // join().
    std::thread asking([&] {
      asked = call("POST", "/v1/chats/" + id + "/messages",
                   question("读一下", kTextModel,
                            {upload("a.pdf", "application/pdf", pdf), upload("note.txt", "text/plain", "笔记")}));
    });
    while (!base::pathExists(gate.file("started"))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // "started" exists by now, so the PDF has been stored and copied, and the request is held in
    // the middle of its uploads.
    EXPECT_EQ(call("DELETE", "/v1/chats/" + id).status, 200);
    ASSERT_TRUE(base::writeFileAtomic(gate.file("release"), "").ok());
    asking.join();

    EXPECT_EQ(asked.status, 404);
    EXPECT_EQ(asked.body, error("会话不存在"));
    // Matters most in the round with the copy: the note is stored after the deletion and brings
    // the chat's folder back, so the refused request has to remove the folder again.
    EXPECT_FALSE(base::pathExists(home_.file("attachments/" + id)));
  }
}

}  // namespace
}  // namespace velmo::answers
