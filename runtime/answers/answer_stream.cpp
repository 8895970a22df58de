#include "answers/answer_stream.h"

#include <optional>
#include <stop_token>
#include <thread>

#include "answers/answer_events.h"
#include "answers/context_trim.h"
#include "answers/engine_messages.h"
#include "answers/stream_registry.h"
#include "base/ids.h"
#include "chats/chat_store.h"
#include "http/json_response.h"
#include "models/store.h"
#include "settings/settings_store.h"

namespace velmo::answers {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Stored on an answer that the end of the runtime cut off, so that the user
// who comes back sees why it is incomplete.
constexpr std::string_view kCutByShutdown = "回答已中断：Velmo 在回答完成前退出了";

int countAttachments(const chats::Chat& chat) {
  size_t count = 0;
  for (const chats::Message& m : chat.messages) count += m.attachments.size();
  return static_cast<int>(count);
}

// Unregisters the stream on every way out of the generation.
class StreamRegistration {
 public:
  StreamRegistration(StreamRegistry& streams, std::string chatId, const base::ContextPtr& ctx)
      : streams_(streams), chatId_(std::move(chatId)),
        task_(streams_.registerStream(chatId_, [ctx] { ctx->cancel(); })) {}
  ~StreamRegistration() { streams_.clearStream(chatId_, task_); }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

 private:
  StreamRegistry& streams_;
  std::string chatId_;
  std::shared_ptr<StreamTask> task_;
};

// Runs the engine for the stored, still empty `answer` and keeps it up to
// date: in memory every updateInterval while text arrives, on disk as often
// as the store's partial-save policy allows, and on disk at the end.
void generate(HeldAnswerEvents& events, const base::ContextPtr& ctx, const std::string& chatId, chats::Message answer,
              engine::ChatRequest request, AnswerServices& services) {
  StreamRegistration registration(services.streams, chatId, ctx);
  // Waiting in line ends with the answer, and also when the client goes away.
  request.queue.waitEnds = base::Context::withCancel(ctx);
  std::optional<std::stop_callback<std::function<void()>>> clientGone;
  if (services.client) {
    clientGone.emplace(services.client->token(),
                       std::function<void()>([wait = request.queue.waitEnds] { wait->cancel(); }));
  }
  request.queue.onQueued = [&events] { events.send(queuedEvent()); };
  request.queue.onTurn = [&events] { events.send(generatingEvent()); };

  std::string answerText;
  std::string thinkingText;
  SteadyClock::time_point lastUpdate = SteadyClock::now();
  auto onDelta = [&](const engine::Delta& delta) -> base::Result<void> {
    if (!delta.thinking.empty()) {
      thinkingText += delta.thinking;
      events.send(thinkingEvent(delta.thinking));
    }
    if (!delta.content.empty()) {
      answerText += delta.content;
      events.send(messageEvent(delta.content));
    }
    SteadyClock::time_point now = SteadyClock::now();
    if (now - lastUpdate < services.updateInterval) return {};
    lastUpdate = now;
    answer.content = answerText;
    answer.thinking = thinkingText;
    return services.chats.updateMessage(chatId, answer, chats::Durability::WhenDue);
  };

  base::Result<void> generated = services.engine(*ctx, request, onDelta);
  answer.content = std::move(answerText);
  answer.thinking = std::move(thinkingText);
  answer.unfinished = false;
  if (!generated) {
    // A stop or a newer answer ends the response without a word and leaves
    // no reason behind; any other end is explained, in the stream and in the
    // stored answer, so the interface can say why it is incomplete.
    bool stopped = generated.error().canceled() || ctx->done();
    if (!stopped) {
      answer.error = generated.error().message();
    } else if (services.runtime->done()) {
      answer.error = kCutByShutdown;
    }
    // The partial answer is kept, whether or not its save succeeds.
    (void)services.chats.updateMessage(chatId, answer);
    if (!stopped) events.send(errorEvent(answer.error));
    return;
  }
  if (base::Result<void> saved = services.chats.completeAnswer(chatId, answer); !saved) {
    events.send(errorEvent(saved.error().message()));
    return;
  }
  events.send(doneEvent(answer));
}

chats::Message emptyAnswer(const std::string& modelId) {
  chats::Message answer;
  answer.id = base::randomId();
  answer.role = "assistant";
  answer.model = modelId;
  answer.createdAt = base::timestampNow();
  answer.unfinished = true;
  return answer;
}

// Builds the engine's request for the chat (events "loading" to
// "generating") and generates the answer. A failure before generation is
// stored as the empty answer's reason and ends with an "error" event: the
// chat then ends with an answer that says why and can be regenerated, where
// a regeneration would otherwise have lost the old answer and left nothing
// to regenerate.
void prepareAndGenerate(HeldAnswerEvents& events, const base::ContextPtr& ctx, const chats::Chat& chat,
                        const models::Model& model, chats::Message answer, AnswerServices& services) {
  auto fail = [&](std::string_view message) {
    answer.error = message;
    answer.unfinished = false;
    (void)services.chats.updateMessage(chat.id, answer);
    events.send(errorEvent(message));
  };
  events.send(loadingEvent());
  if (int count = countAttachments(chat); count > 0) events.send(preparingEvent(count));

  base::Result<EngineConversation> conversation = buildEngineMessages(services.home, chat);
  if (!conversation) return fail(conversation.error().message());
  const int contextLength = services.settings.get();
  TrimmedContext trimmed = trimContextMessages(std::move(conversation->messages), contextLength);
  if (trimmed.droppedMessages > 0 || trimmed.shortenedLatest) {
    events.send(contextTruncatedEvent(contextLength, trimmed.droppedMessages, trimmed.shortenedLatest));
  }
  events.send(generatingEvent());

  engine::ChatRequest request;
  request.modelId = model.id;
  if (base::Result<std::string> path = services.models.path(model.id)) request.modelPath = std::move(*path);
  // The image component is loaded whenever it is installed, image or not, so
  // that text and image questions share one engine instead of restarting it.
  if (base::Result<std::string> vision = services.models.visionPath(model.id)) {
    request.visionPath = std::move(*vision);
  } else if (conversation->hasImage) {
    std::optional<models::Model> current = services.models.get(model.id);
    std::string refusal = current ? models::historyImageRefusal(*current) : "";
    return fail(refusal.empty() ? vision.error().message() : refusal);
  }
  request.contextLength = contextLength;
  request.messages = std::move(trimmed.messages);
  request.chatId = chat.id;
  request.modelIdentity = model.sha256;
  for (size_t i = static_cast<size_t>(trimmed.droppedMessages); i < chat.messages.size(); ++i) {
    request.messageIds.push_back(chat.messages[i].id);
  }
  request.answerId = answer.id;
  generate(events, ctx, chat.id, std::move(answer), std::move(request), services);
}

}  // namespace

void streamAnswer(http::ResponseWriter& writer, const chats::Chat& chat, const models::Model& model,
                  AnswerServices& services) {
  // The empty answer goes into memory beside the question, and one save
  // makes both durable. That save runs while the engine is asked: every
  // event, the first piece included, is held back until it is done, so the
  // client hears of nothing a crash could still lose, and a long history
  // does not delay the answer.
  chats::Message answer = emptyAnswer(model.id);
  const std::string answerId = answer.id;
  if (base::Result<void> stored = services.chats.append(chat.id, answer, chats::Durability::WithNextSave); !stored) {
    http::writeError(writer, 404, stored.error().message());
    return;
  }
  HeldAnswerEvents events(writer);
  base::ContextPtr ctx = base::Context::withCancel(services.runtime);
  base::Result<void> saved;
  std::thread saving([&] {
    saved = services.chats.flush();
    if (saved) {
      events.release();
    } else {
      events.discard();
      ctx->cancel();
    }
  });
  prepareAndGenerate(events, ctx, chat, model, std::move(answer), services);
  saving.join();
  if (!saved) {
    // The question stays, to be written by the next save; the answer never began.
    (void)services.chats.removeMessage(chat.id, answerId, chats::Durability::WithNextSave);
    http::writeError(writer, saved.error().message() == chats::kChatNotFound ? 404 : 500, saved.error().message());
  }
}

}  // namespace velmo::answers
