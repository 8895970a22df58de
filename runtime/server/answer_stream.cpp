/*
 * Runs one answer from the stored chat to the last event for the client. streamAnswer reports
 * progress, turns the chat into engine messages cut to the context length, stores an empty answer
 * and hands it to generate, which fills it from the engine's deltas. Failures are reported as
 * error events, because the stream has already begun. The generation takes its context from the
 * runtime and not from the client, so a lost connection does not end it by itself.
 */
#include "server/answer_stream.h"

#include "base/ids.h"
#include "models/store.h"
#include "server/answer_events.h"
#include "server/chat_store.h"
#include "server/context_trim.h"
#include "server/engine_messages.h"
#include "server/settings_store.h"
#include "server/stream_registry.h"

namespace velmo::server {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts over the whole history and not just the latest question, since the whole chat goes to
// buildEngineMessages.
int countAttachments(const Chat& chat) {
  size_t count = 0;
  for (const Message& m : chat.messages) count += m.attachments.size();
  return static_cast<int>(count);
}

// Unregisters the stream on every way out of the generation.
class StreamRegistration {
 public:
  // task_ is initialized last, following the order of the fields, because registerStream needs the
  // other two. The callback holds its own reference to the context.
  StreamRegistration(StreamRegistry& streams, std::string chatID, const base::ContextPtr& ctx)
      : streams_(streams), chatID_(std::move(chatID)),
        task_(streams_.registerStream(chatID_, [ctx] { ctx->cancel(); })) {}
  ~StreamRegistration() { streams_.clearStream(chatID_, task_); }
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;

 private:
  StreamRegistry& streams_;
  std::string chatID_;
  std::shared_ptr<StreamTask> task_;
};

// Runs the engine for the stored, still empty `answer` and keeps it saved:
// at most every saveInterval while text arrives, and once at the end.
void generate(AnswerEventWriter& events, const std::string& chatID, Message answer,
              const engine::ChatRequest& request, AnswerServices& services) {
  base::ContextPtr ctx = base::Context::withCancel(services.runtime);
  StreamRegistration registration(services.streams, chatID, ctx);

  std::string answerText;
  std::string thinkingText;
  // Starting the clock now puts the first save a full interval into the answer. With an interval
  // of 1 s, deltas at 0.4, 1.1, 1.5 and 2.2 s save at 1.1 and 2.2.
  SteadyClock::time_point lastSave = SteadyClock::now();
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
    if (now - lastSave < services.saveInterval) return {};
    lastSave = now;
    answer.content = answerText;
    answer.thinking = thinkingText;
    return services.chats.updateMessage(chatID, answer);
  };

  base::Result<void> generated = services.engine(*ctx, request, onDelta);
  // Saved before the outcome is looked at, so that text since the last periodic save is also kept
  // after a stop or an error.
  answer.content = std::move(answerText);
  answer.thinking = std::move(thinkingText);
  base::Result<void> saved = services.chats.updateMessage(chatID, answer);
  if (!generated) {
    // A stop or a newer answer: the partial answer is kept, the response ends.
    if (generated.error().canceled() || ctx->done()) return;
    events.send(errorEvent(generated.error().message()));
    return;
  }
  // No done event follows a failed save: it would announce an answer that is not stored in full.
  if (!saved) {
    events.send(errorEvent(saved.error().message()));
    return;
  }
  (void)services.chats.setModel(chatID, request.modelID);
  events.send(doneEvent(answer));
}

}  // namespace

void streamAnswer(http::ResponseWriter& writer, const Chat& chat, const models::Model& model,
                  AnswerServices& services) {
  // Has to be set before the event writer exists, whose thread then owns the response.
  writer.header().set("Content-Type", "application/x-ndjson");
  AnswerEventWriter events(writer);
  events.send(loadingEvent());
  if (int count = countAttachments(chat); count > 0) events.send(preparingEvent(count));

  base::Result<EngineConversation> conversation = buildEngineMessages(services.home, chat);
  if (!conversation) {
    events.send(errorEvent(conversation.error().message()));
    return;
  }
  const int contextLength = services.settings.get();
  // The messages come from the caller's copy of the chat, so the empty answer appended below is
  // not among them.
  TrimmedContext trimmed = trimContextMessages(std::move(conversation->messages), contextLength);
  if (trimmed.droppedMessages > 0 || trimmed.shortenedLatest) {
    events.send(contextTruncatedEvent(contextLength, trimmed.droppedMessages, trimmed.shortenedLatest));
  }
  events.send(generatingEvent());

  engine::ChatRequest request;
  request.modelID = model.ID;
  if (base::Result<std::string> path = services.models.Path(model.ID)) request.modelPath = std::move(*path);
  if (conversation->hasImage) {
    base::Result<std::string> vision = services.models.VisionPath(model.ID);
    if (!vision) {
      events.send(errorEvent(vision.error().message()));
      return;
    }
    request.visionPath = std::move(*vision);
  }
  request.contextLength = contextLength;
  request.messages = std::move(trimmed.messages);

  Message answer;
  answer.id = base::randomID();
  answer.role = "assistant";
  answer.model = model.ID;
  answer.createdAt = base::now();
  // generate saves with updateMessage alone, so the answer has to be in the chat by then.
  if (base::Result<void> stored = services.chats.append(chat.id, answer); !stored) {
    events.send(errorEvent(stored.error().message()));
    return;
  }
  generate(events, chat.id, std::move(answer), request, services);
}

}  // namespace velmo::server
