#include "answers/answer_routes.h"

#include <memory>

#include "answers/answer_stream.h"
#include "answers/engine_messages.h"
#include "answers/question_request.h"
#include "answers/stream_registry.h"
#include "base/ids.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "chats/attachments.h"
#include "chats/chat_store.h"
#include "engine/manager.h"
#include "http/json_body.h"
#include "http/json_response.h"
#include "models/store.h"

namespace velmo::answers {

namespace {

class AnswerRoutes {
 public:
  explicit AnswerRoutes(const AnswerRouteDependencies& dependencies) : dependencies_(dependencies) {}

  void chatMessage(http::ResponseWriter& w, http::Request& r);
  void regenerateMessage(http::ResponseWriter& w, http::Request& r);
  void stopStream(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string& home() const { return dependencies_.home; }
  // The catalog entry when it is installed.
  std::optional<models::Model> installedModel(const std::string& id) const;
  // Stores every upload or none, refusing on the first upload in order that
  // fails a check: then nothing stays stored and the refusal is written.
  std::optional<std::vector<chats::Attachment>> storeUploads(http::ResponseWriter& w, const std::string& chatId,
                                                             const models::Model& model,
                                                             const std::vector<AttachmentUpload>& uploads);
  AnswerServices answerServices(http::Request& r);
  // Responds 400 with what the user can do when the chat holds an image that
  // `model` cannot read; false when it can go on.
  bool refuseForHistoryImages(http::ResponseWriter& w, const chats::Chat& chat, const models::Model& model);
  // Responds 404 when the chat was deleted while its question was being
  // stored, and removes what the question stored: the deletion may have run
  // before the files were written. False while the chat exists.
  bool answerIfChatDeleted(http::ResponseWriter& w, const std::string& chatId);

  const AnswerRouteDependencies dependencies_;
  StreamRegistry streams_;
};

std::optional<models::Model> AnswerRoutes::installedModel(const std::string& id) const {
  std::optional<models::Model> model = dependencies_.models.get(id);
  if (!model || !model->installed) return std::nullopt;
  return model;
}

bool AnswerRoutes::answerIfChatDeleted(http::ResponseWriter& w, const std::string& chatId) {
  if (dependencies_.chats.get(chatId)) return false;
  chats::removeChatAttachments(home(), chatId);
  http::writeError(w, 404, chats::kChatNotFound);
  return true;
}

bool AnswerRoutes::refuseForHistoryImages(http::ResponseWriter& w, const chats::Chat& chat,
                                          const models::Model& model) {
  if (!chatHasImage(chat)) return false;
  std::string refusal = models::historyImageRefusal(model);
  if (refusal.empty()) return false;
  http::writeError(w, 400, refusal);
  return true;
}

AnswerServices AnswerRoutes::answerServices(http::Request& r) {
  std::shared_ptr<engine::Manager> manager = dependencies_.engine;
  EngineChat engine = [manager](const base::Context& ctx, const engine::ChatRequest& request,
                                const engine::DeltaSink& onDelta) {
    return manager->chat(ctx, request, onDelta);
  };
  AnswerServices services{dependencies_.chats, dependencies_.settings, dependencies_.models, streams_,
                          std::move(engine), home()};
  services.runtime = dependencies_.lifetime;
  services.client = r.context();
  return services;
}

std::optional<std::vector<chats::Attachment>> AnswerRoutes::storeUploads(
    http::ResponseWriter& w, const std::string& chatId, const models::Model& model,
    const std::vector<AttachmentUpload>& uploads) {
  std::vector<chats::Attachment> attachments;  // in the uploads' order
  std::vector<chats::Attachment> documents;    // written while the uploads are checked
  std::vector<chats::PlannedUpload> images;    // written together once every upload has passed
  auto refuse = [&](std::string_view message) {
    chats::removeAttachmentFiles(home(), documents);
    if (!answerIfChatDeleted(w, chatId)) http::writeError(w, 400, message);
    return std::nullopt;
  };
  int64_t total = 0;
  for (const AttachmentUpload& upload : uploads) {
    if (upload.mediaType.rfind("image/", 0) == 0) {
      if (!model.supportsImage) return refuse("当前模型不支持图片");
      if (!model.visionInstalled) return refuse("图片识别组件尚未下载");
    }
    base::Result<chats::PlannedUpload> checked =
        chats::planUpload(home(), chatId, upload.name, upload.mediaType, upload.data);
    if (!checked) return refuse(checked.error().message());
    if (checked->attachment.kind == "document") {
      // Only its text proves a document readable, and reading it needs the
      // file: written now, its refusal comes before any of a later upload.
      if (base::Result<void> written = chats::writeUploads({&*checked, 1}); !written) {
        return refuse(written.error().message());
      }
      documents.push_back(checked->attachment);
    } else {
      images.push_back(*checked);
    }
    attachments.push_back(checked->attachment);
    total += checked->attachment.size;
    if (total > chats::kMaxQuestionUploadBytes) return refuse("附件总大小不能超过 40 MB");
  }
  if (base::Result<void> written = chats::writeUploads(images); !written) return refuse(written.error().message());
  return attachments;
}

void AnswerRoutes::chatMessage(http::ResponseWriter& w, http::Request& r) {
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
  if (question->uploads.size() > chats::kMaxUploadsPerQuestion) {
    http::writeError(w, 400, "一次最多发送 6 个附件");
    return;
  }
  std::string chatId(r.pathValue("id"));
  std::optional<chats::Chat> asked = dependencies_.chats.get(chatId);
  if (!asked) {
    http::writeError(w, 404, chats::kChatNotFound);
    return;
  }
  std::optional<models::Model> model = installedModel(question->model);
  if (!model) {
    http::writeError(w, 400, "模型尚未安装");
    return;
  }
  if (refuseForHistoryImages(w, *asked, *model)) return;
  asked.reset();
  std::optional<std::vector<chats::Attachment>> attachments = storeUploads(w, chatId, *model, question->uploads);
  question->uploads.clear();
  question->body.release();
  if (!attachments) return;

  chats::Message message;
  message.id = base::randomId();
  message.role = "user";
  message.content = std::string(base::trimSpace(question->content));
  message.attachments = std::move(*attachments);
  message.createdAt = base::timestampNow();
  // Written to disk together with the answer that streamAnswer stores first,
  // so the only failure here is a chat deleted meanwhile.
  if (base::Result<void> appended = dependencies_.chats.append(chatId, message, chats::Durability::WithNextSave);
      !appended) {
    if (answerIfChatDeleted(w, chatId)) return;
    chats::removeAttachmentFiles(home(), message.attachments);
    http::writeError(w, 500, appended.error().message());
    return;
  }
  std::optional<chats::Chat> chat = dependencies_.chats.get(chatId);
  if (!chat) {  // deleted in the meantime
    http::writeError(w, 404, chats::kChatNotFound);
    return;
  }
  AnswerServices services = answerServices(r);
  streamAnswer(w, *chat, *model, services);
}

void AnswerRoutes::regenerateMessage(http::ResponseWriter& w, http::Request& r) {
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
  if (std::optional<chats::Chat> current = dependencies_.chats.get(chatId);
      current && refuseForHistoryImages(w, *current, *model)) {
    return;
  }
  // Written with the new answer's first save, which streamAnswer makes
  // durable before the client hears anything.
  base::Result<chats::Chat> chat = dependencies_.chats.prepareRegenerate(chatId, chats::Durability::WithNextSave);
  if (!chat) {
    http::writeError(w, 400, chat.error().message());
    return;
  }
  AnswerServices services = answerServices(r);
  streamAnswer(w, *chat, *model, services);
}

void AnswerRoutes::stopStream(http::ResponseWriter& w, http::Request& r) {
  bool found = streams_.cancelStream(std::string(r.pathValue("id")));
  base::OrderedJson body;
  body["ok"] = found;
  http::writeJson(w, 200, body);
}

}  // namespace

void registerAnswerRoutes(http::Router& router, const AnswerRouteDependencies& dependencies) {
  auto routes = std::make_shared<AnswerRoutes>(dependencies);
  router.handle("POST", "/v1/chats/{id}/messages", http::memberHandler(routes, &AnswerRoutes::chatMessage));
  router.handle("POST", "/v1/chats/{id}/regenerate", http::memberHandler(routes, &AnswerRoutes::regenerateMessage));
  router.handle("POST", "/v1/chats/{id}/stop", http::memberHandler(routes, &AnswerRoutes::stopStream));
}

}  // namespace velmo::answers
