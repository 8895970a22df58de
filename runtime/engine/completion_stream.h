// Reading one streamed chat completion: decoding each "data:" line of the
// event stream and turning the deltas into answer and thinking pieces. Used
// by Manager::chat; split out so the event handling can be driven without a
// server (tests, fuzzing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/chat_request.h"
#include "engine/reasoning.h"

namespace velmo::engine {

// How an answer went through the engine's prompt cache, as llama-server
// reports it: "prompt_progress" before the first piece (cache, total),
// "timings" in the last event (cache_n, prompt_n, predicted_n).
struct SlotTimings {
  int64_t cached = 0;     // prompt tokens the slot already held
  int64_t read = 0;       // prompt tokens the engine read
  int64_t generated = 0;  // answer tokens
};

// What one event line carried.
struct StreamEvent {
  std::string content;
  std::string reasoningContent;
};

// Decodes one line of the event stream. nullopt for lines to skip: not
// "data:", undecodable, or without choices. `done` is set for "[DONE]"; `error`
// for an event in which the engine reports a failure (its message as the
// engine gave it).
struct DecodedLine {
  bool done = false;
  std::optional<base::Error> error;
  std::optional<StreamEvent> event;
  std::optional<SlotTimings> timings;
  bool finalTimings = false;  // the report at the end, not one of progress
};
DecodedLine decodeEventLine(std::string_view line);

// Turns the events of one stream into deltas for the caller's sink.
class CompletionStream {
 public:
  CompletionStream(const std::string& modelId, const DeltaSink& onDelta);

  // Handles one line. Returns false when reading must stop: at "[DONE]" or
  // when failed() is set.
  bool line(std::string_view text);
  // At the end of the body: flushes what the reasoning parser held back.
  base::Result<void> finish();

  const std::optional<base::Error>& failed() const { return failure_; }
  // The failure is the engine's own report, not the sink's.
  bool engineFailed() const { return engineFailed_; }
  // The engine's report on its prompt cache, once the stream carried it: the
  // final one, or else what its progress said, with the pieces so far.
  std::optional<SlotTimings> timings() const;

 private:
  bool deliver(Delta delta);

  ReasoningParser parser_;
  const DeltaSink& onDelta_;
  bool sawReasoning_ = false;
  std::optional<base::Error> failure_;
  bool engineFailed_ = false;
  std::optional<SlotTimings> timings_;
  std::optional<SlotTimings> progress_;
  int64_t pieces_ = 0;
};

}  // namespace velmo::engine
