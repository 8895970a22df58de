/*
 * Serves the chat routes: listing, creating, reading, renaming and deleting chats, previewing an
 * attached image, asking, regenerating and stopping. A handler checks its input, writes an error
 * and returns at the first failure, and otherwise works through the App's chat store. chatMessage
 * is the long path: it stores the uploads, then the question, then reads the chat back and runs
 * streamAnswer, which regenerateMessage reaches too. Another request can delete the chat between
 * these steps, so chatMessage looks it up again rather than rely on its first check.
 */
#include "server/chat_routes.h"

#include <charconv>
#include <memory>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "engine/manager.h"
#include "http/json_body.h"
#include "http/json_response.h"
#include "models/store.h"
#include "server/answer_stream.h"
#include "server/app.h"
#include "server/attachments.h"
#include "server/engine_messages.h"
#include "server/question_request.h"
#include "server/stream_registry.h"

namespace velmo::server {

namespace {

constexpr size_t kMaxTitleRunes = 60;

void writeChat(http::ResponseWriter& writer, int status, const Chat& chat) {
  std::string text;
  appendChatJson(text, chat);
  (void)http::writeEncodedJson(writer, status, std::move(text));
}

// A decimal integer with an optional sign, as the preview index is given.
std::optional<int64_t> parseIndex(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus, so the plus is taken off here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the text and fit int64_t: +3 gives 3 and -1 gives -1, while 12x stops at
  // the x and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One object serves the requests of every chat route. Beyond the stream registry it holds no state
// of its own, and the App must outlive it.
class ChatRoutes {
 public:
  explicit ChatRoutes(App& app) : app_(app) {}

  void listChats(http::ResponseWriter& w, http::Request& r);
  void createChat(http::ResponseWriter& w, http::Request& r);
  void getChat(http::ResponseWriter& w, http::Request& r);
  void getAttachmentPreview(http::ResponseWriter& w, http::Request& r);
  void renameChat(http::ResponseWriter& w, http::Request& r);
  void deleteChat(http::ResponseWriter& w, http::Request& r);
  void chatMessage(http::ResponseWriter& w, http::Request& r);
  void regenerateMessage(http::ResponseWriter& w, http::Request& r);
  void stopStream(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string& home() const { return app_.options().home; }
  // The catalog entry when it is installed.
  std::optional<models::Model> installedModel(const std::string& id) const;
  // Stores every upload or none, refusing on the first upload in order that
  // fails a check: then nothing stays stored and the answer is written.
  std::optional<std::vector<Attachment>> storeUploads(http::ResponseWriter& w, const std::string& chatId,
                                                      const models::Model& model,
                                                      const std::vector<AttachmentUpload>& uploads);
  AnswerServices answerServices(http::Request& r);
  // Answers 400 with what the user can do when the chat holds an image that
  // `model` cannot read; false when it can go on.
  bool refuseForHistoryImages(http::ResponseWriter& w, const Chat& chat, const models::Model& model);
  // Answers 404 when the chat was deleted while its question was being
  // stored, and removes what the question stored: the deletion may have run
  // before the files were written. False while the chat exists.
  bool answerIfChatDeleted(http::ResponseWriter& w, const std::string& chatId);

  App& app_;
  // The handlers that start a stream and the one that stops it must use the same registry; a stop
  // would find nothing otherwise.
  StreamRegistry streams_;
};

// An unknown ID and a model not yet downloaded give the same empty result, so callers answer both
// alike.
std::optional<models::Model> ChatRoutes::installedModel(const std::string& id) const {
  std::optional<models::Model> model = app_.options().models->get(id);
  if (!model || !model->installed) return std::nullopt;
  return model;
}

bool ChatRoutes::answerIfChatDeleted(http::ResponseWriter& w, const std::string& chatId) {
  if (app_.chats().get(chatId)) return false;
  removeChatAttachments(home(), chatId);
  http::writeError(w, 404, kChatNotFound);
  return true;
}

bool ChatRoutes::refuseForHistoryImages(http::ResponseWriter& w, const Chat& chat, const models::Model& model) {
  if (!chatHasImage(chat)) return false;
  std::string refusal = models::historyImageRefusal(model);
  if (refusal.empty()) return false;
  http::writeError(w, 400, refusal);
  return true;
}

AnswerServices ChatRoutes::answerServices(http::Request& r) {
  std::shared_ptr<engine::Manager> manager = app_.options().engine;
  EngineChat engine = [manager](const base::Context& ctx, const engine::ChatRequest& request,
                                const engine::DeltaSink& onDelta) {
    return manager->chat(ctx, request, onDelta);
  };
  AnswerServices services{app_.chats(), app_.settings(), *app_.options().models, streams_, std::move(engine), home()};
  // Two lifetimes: generate takes its context from runtime, so an answer can outlast the client's
  // request, whose own context goes into client.
  services.runtime = app_.lifetime();
  services.client = r.context();
  return services;
}

void ChatRoutes::listChats(http::ResponseWriter& w, http::Request&) {
  std::vector<Chat> chats = app_.chats().list();
  // A guess that spares repeated growth: 16 bytes for the frame, 256 for each chat and each
  // message. Two chats of three messages reserve 16 + 2 * 1024 = 2064 bytes; a longer text still
  // grows the string.
  size_t estimate = 16;
  for (const Chat& chat : chats) estimate += 256 + chat.messages.size() * 256;
  std::string text;
  text.reserve(estimate);
  text += "{\"chats\":[";
  for (size_t i = 0; i < chats.size(); ++i) {
    if (i > 0) text += ',';
    appendChatJson(text, chats[i]);
  }
  text += "]}";
  (void)http::writeEncodedJson(w, 200, std::move(text));
}

void ChatRoutes::createChat(http::ResponseWriter& w, http::Request& r) {
  base::Result<base::Json> body = http::readJsonObject(r);
  std::string model;
  // The order matters, as the body may be read only when parsing succeeded. Any name that is not
  // empty passes here; whether the model is installed is checked when a question is asked.
  if (!body || !base::readStringField(*body, "model", model) || model.empty()) {
    http::writeError(w, 400, "请选择模型");
    return;
  }
  base::Result<Chat> chat = app_.chats().create(model);
  if (!chat) {
    http::writeError(w, 500, chat.error().message());
    return;
  }
  writeChat(w, 201, *chat);
}

void ChatRoutes::getChat(http::ResponseWriter& w, http::Request& r) {
  std::optional<Chat> chat = app_.chats().get(std::string(r.pathValue("id")));
  if (!chat) {
    http::writeError(w, 404, kChatNotFound);
    return;
  }
  writeChat(w, 200, *chat);
}

void ChatRoutes::getAttachmentPreview(http::ResponseWriter& w, http::Request& r) {
  std::optional<Chat> chat = app_.chats().get(std::string(r.pathValue("id")));
  if (!chat) {
    http::writeError(w, 404, kChatNotFound);
    return;
  }
  std::optional<int64_t> index = parseIndex(r.pathValue("index"));
  if (!index || *index < 0) {
    http::writeError(w, 400, "附件索引无效");
    return;
  }
  const Attachment* found = nullptr;
  for (const Message& m : chat->messages) {
    if (m.id != r.pathValue("messageId")) continue;
    // The index is known not to be negative, so the unsigned cast keeps its value. With two
    // attachments, 0 and 1 are found, while 2 leaves the pointer null and ends in a 404.
    if (static_cast<uint64_t>(*index) < m.attachments.size()) found = &m.attachments[static_cast<size_t>(*index)];
    break;
  }
  // rfind at position 0 tests for the prefix. The media type becomes the Content-Type below, so
  // nothing but an image type may get past this line.
  if (!found || found->kind != "image" || found->mediaType.rfind("image/", 0) != 0) {
    http::writeError(w, 404, "图片附件不存在");
    return;
  }
  std::optional<std::string> path = storedAttachmentPath(home(), found->path);
  if (!path) {
    http::writeError(w, 400, "附件路径无效");
    return;
  }
  base::Result<std::string> bytes = base::readFile(*path);
  if (!bytes) {
    http::writeError(w, 404, "图片附件不存在");
    return;
  }
  w.header().set("Content-Type", found->mediaType);
  w.header().set("Cache-Control", "no-store");
  // Keeps the browser to the declared type instead of guessing one from the bytes.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(200);
  (void)w.write(*bytes);
}

void ChatRoutes::renameChat(http::ResponseWriter& w, http::Request& r) {
  base::Result<base::Json> body = http::readJsonObject(r);
  std::string title;
  if (!body || !base::readStringField(*body, "title", title) || base::trimSpace(title).empty()) {
    http::writeError(w, 400, "会话名称不能为空");
    return;
  }
  // Counts characters rather than bytes, without surrounding spaces: 60 common Chinese characters
  // pass although they take 180 bytes in UTF-8, and 61 are refused.
  if (base::countRunes(base::trimSpace(title)) > kMaxTitleRunes) {
    http::writeError(w, 400, "会话名称不能超过 60 个字符");
    return;
  }
  if (base::Result<void> renamed = app_.chats().rename(std::string(r.pathValue("id")), title); !renamed) {
    http::writeError(w, 404, renamed.error().message());
    return;
  }
  http::writeOk(w);
}

void ChatRoutes::deleteChat(http::ResponseWriter& w, http::Request& r) {
  std::string chatId(r.pathValue("id"));
  // The record goes first, then the files. A question being stored at the same time then finds the
  // chat gone and clears its files; with the files removed first, it could write new ones that
  // nobody removes.
  if (base::Result<void> deleted = app_.chats().deleteChat(chatId); !deleted) {
    http::writeError(w, 404, deleted.error().message());
    return;
  }
  removeChatAttachments(home(), chatId);
  app_.options().engine->forgetChat(chatId);
  http::writeOk(w);
}

// Documents reach the disk during the checks, images only after the last check. A refusal in the
// loop therefore has just the documents to remove.
std::optional<std::vector<Attachment>> ChatRoutes::storeUploads(http::ResponseWriter& w, const std::string& chatId,
                                                                const models::Model& model,
                                                                const std::vector<AttachmentUpload>& uploads) {
  std::vector<Attachment> attachments;  // in the uploads' order
  std::vector<Attachment> documents;    // written while the uploads are checked
  std::vector<PlannedUpload> images;    // written together once every upload has passed
  auto refuse = [&](std::string_view message) {
    removeAttachmentFiles(home(), documents);
    // A deleted chat outranks the refusal: the answer is then the 404 that answerIfChatDeleted
    // writes, and the 400 must not follow it.
    if (!answerIfChatDeleted(w, chatId)) http::writeError(w, 400, message);
    return std::nullopt;
  };
  int64_t total = 0;
  for (const AttachmentUpload& upload : uploads) {
    if (upload.mediaType.rfind("image/", 0) == 0) {
      if (!model.supportsImage) return refuse("当前模型不支持图片");
      if (!model.visionInstalled) return refuse("图片识别组件尚未下载");
    }
    base::Result<PlannedUpload> checked = planUpload(home(), chatId, upload.name, upload.mediaType, upload.data);
    if (!checked) return refuse(checked.error().message());
    if (checked->attachment.kind == "document") {
      // Only its text proves a document readable, and reading it needs the
      // file: written now, its refusal comes before any of a later upload.
      if (base::Result<void> written = writeUploads({&*checked, 1}); !written) return refuse(written.error().message());
      documents.push_back(checked->attachment);
    } else {
      images.push_back(*checked);
    }
    // Keeps the order of the request: an image, a document and an image stay so here, although the
    // document is written first.
    attachments.push_back(checked->attachment);
    total += checked->attachment.size;
    // Tested after each upload, with this one already counted; a total of exactly the limit
    // passes. A document just written is removed by refuse.
    if (total > kMaxQuestionUploadBytes) return refuse("附件总大小不能超过 40 MB");
  }
  if (base::Result<void> written = writeUploads(images); !written) return refuse(written.error().message());
  return attachments;
}

void ChatRoutes::chatMessage(http::ResponseWriter& w, http::Request& r) {
  base::Result<http::RawBody> body = r.readRawBody(kQuestionBodyLimit, kQuestionBodyPadding);
  base::Result<QuestionRequest> question =
      body ? decodeQuestionRequest(std::move(*body)) : base::Result<QuestionRequest>(body.error());
  if (!question) {
    http::writeError(w, 400, "请求格式错误或附件总大小超出限制");
    return;
  }
  if (base::trimSpace(question->content).empty() && question->uploads.empty()) {
    http::writeError(w, 400, "问题不能为空");
    return;
  }
  if (question->uploads.size() > kMaxUploadsPerQuestion) {
    http::writeError(w, 400, "一次最多发送 6 个附件");
    return;
  }
  std::string chatId(r.pathValue("id"));
  std::optional<Chat> asked = app_.chats().get(chatId);
  if (!asked) {
    http::writeError(w, 404, kChatNotFound);
    return;
  }
  std::optional<models::Model> model = installedModel(question->model);
  if (!model) {
    http::writeError(w, 400, "模型尚未安装");
    return;
  }
  // Comes before the uploads are stored, so a refusal leaves no files behind.
  if (refuseForHistoryImages(w, *asked, *model)) return;
  // This copy lacks the new question and is not needed again; dropping it frees its memory before
  // the uploads are written.
  asked.reset();
  std::optional<std::vector<Attachment>> attachments = storeUploads(w, chatId, *model, question->uploads);
  // Upload data and request body are let go before the long answer begins, as nothing below reads
  // the uploads.
  question->uploads.clear();
  question->body.release();
  if (!attachments) return;

  Message message;
  message.id = base::randomId();
  message.role = "user";
  message.content = std::string(base::trimSpace(question->content));
  message.attachments = std::move(*attachments);
  message.createdAt = base::timestampNow();
  // Written to disk together with the answer that streamAnswer stores first,
  // so the only failure here is a chat deleted meanwhile.
  if (base::Result<void> appended = app_.chats().append(chatId, message, Durability::WithNextSave); !appended) {
    if (answerIfChatDeleted(w, chatId)) return;
    // The chat still exists, so only this question's files go; removing all of the chat's would
    // take those of earlier questions.
    removeAttachmentFiles(home(), message.attachments);
    http::writeError(w, 500, appended.error().message());
    return;
  }
  // Read again because streamAnswer builds the engine's messages from this copy, which has to
  // contain the question just appended.
  std::optional<Chat> chat = app_.chats().get(chatId);
  // The append succeeded, so the deletion came later, and deleteChat itself removes the files
  // written before it.
  if (!chat) {  // deleted in the meantime
    http::writeError(w, 404, kChatNotFound);
    return;
  }
  AnswerServices services = answerServices(r);
  streamAnswer(w, *chat, *model, services);
}

void ChatRoutes::regenerateMessage(http::ResponseWriter& w, http::Request& r) {
  base::Result<base::Json> body = http::readJsonObject(r);
  std::string modelId;
  if (!body || !base::readStringField(*body, "model", modelId)) {
    http::writeError(w, 400, "请求格式错误");
    return;
  }
  std::optional<models::Model> model = installedModel(modelId);
  if (!model) {
    http::writeError(w, 400, "模型尚未安装");
    return;
  }
  std::string chatId(r.pathValue("id"));
  // Checked before the old answer is removed: a refused regeneration must
  // not cost the user the answer they had.
  if (std::optional<Chat> current = app_.chats().get(chatId); current && refuseForHistoryImages(w, *current, *model)) {
    return;
  }
  // Written with the new answer's first save, which streamAnswer makes
  // durable before the client hears anything.
  base::Result<Chat> chat = app_.chats().prepareRegenerate(chatId, Durability::WithNextSave);
  if (!chat) {
    http::writeError(w, 400, chat.error().message());
    return;
  }
  AnswerServices services = answerServices(r);
  streamAnswer(w, *chat, *model, services);
}

void ChatRoutes::stopStream(http::ResponseWriter& w, http::Request& r) {
  // Cancels the context that generate registered; generate then keeps the partial answer and ends
  // without an error event. With no stream running the response is still 200, with ok set to
  // false.
  bool found = streams_.cancelStream(std::string(r.pathValue("id")));
  base::OrderedJson body;
  body["ok"] = found;
  http::writeJson(w, 200, body);
}

}  // namespace

void registerChatRoutes(http::Router& router, App& app) {
  // Each handler's closure shares this pointer, so the object lives on after this function
  // returns, for as long as a handler is kept.
  auto routes = std::make_shared<ChatRoutes>(app);
  auto bind = [routes](void (ChatRoutes::*method)(http::ResponseWriter&, http::Request&)) {
    return [routes, method](http::ResponseWriter& w, http::Request& r) { ((*routes).*method)(w, r); };
  };
  router.handle("GET", "/v1/chats", bind(&ChatRoutes::listChats));
  router.handle("POST", "/v1/chats", bind(&ChatRoutes::createChat));
  router.handle("GET", "/v1/chats/{id}", bind(&ChatRoutes::getChat));
  router.handle("GET", "/v1/chats/{id}/messages/{messageId}/attachments/{index}",
             bind(&ChatRoutes::getAttachmentPreview));
  router.handle("PATCH", "/v1/chats/{id}", bind(&ChatRoutes::renameChat));
  router.handle("DELETE", "/v1/chats/{id}", bind(&ChatRoutes::deleteChat));
  router.handle("POST", "/v1/chats/{id}/messages", bind(&ChatRoutes::chatMessage));
  router.handle("POST", "/v1/chats/{id}/regenerate", bind(&ChatRoutes::regenerateMessage));
  router.handle("POST", "/v1/chats/{id}/stop", bind(&ChatRoutes::stopStream));
}

}  // namespace velmo::server
