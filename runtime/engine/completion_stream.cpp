/*
 * Turns the lines of a streamed chat completion into answer and thinking pieces for a sink. A line
 * is first decoded without any state into an end mark, an engine error, a timing report or a text
 * event; the stream object then acts on it and remembers failures, reports and whether reasoning
 * arrived on its own. Lines go in one by one until false comes back, after which failed() tells an
 * error from a normal end. Calling finish() last hands out text the reasoning parser still holds.
 */
#include "engine/completion_stream.h"

#include "base/json.h"
#include "base/utf8.h"

namespace velmo::engine {

namespace {

constexpr std::string_view kDataPrefix = "data:";

// A missing or null field reads as empty; any other non-text value makes the
// whole event undecodable.
bool readText(const base::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<base::Error> engineError(const base::Json& error) {
  std::string text;
  if (error.is_string()) {
    text = error.get<std::string>();
  } else if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    text = error["message"].get<std::string>();
  } else {
    // An error of some other shape is passed on as its JSON text; the replace handler keeps dump
    // from throwing on invalid UTF-8.
    text = error.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  }
  return base::Error(text, base::ErrorKind::Http);
}

// The engine's report on its prompt cache: "timings" at the end of a stream,
// or "prompt_progress" (cache, processed, total) while the prompt is read.
std::optional<SlotTimings> decodeTimings(const base::Json& record, bool& final) {
  auto count = [](const base::Json& object, const char* key) -> int64_t {
    auto field = object.find(key);
    return field != object.end() && field->is_number_integer() ? field->get<int64_t>() : 0;
  };
  if (auto it = record.find("timings"); it != record.end() && it->is_object()) {
    final = true;
    return SlotTimings{count(*it, "cache_n"), count(*it, "prompt_n"), count(*it, "predicted_n")};
  }
  if (auto it = record.find("prompt_progress"); it != record.end() && it->is_object()) {
    final = false;
    int64_t cached = count(*it, "cache");
    // Progress gives the total, so the cached part is subtracted: cache 900 of total 1000 means
    // 100 read. Generated stays 0 here and is filled in by timings().
    return SlotTimings{cached, count(*it, "total") - cached, 0};
  }
  return std::nullopt;
}

}  // namespace

DecodedLine decodeEventLine(std::string_view line) {
  DecodedLine out;
  line = base::trimSpace(line);
  // substr clamps to the line's length, so blank or short lines just compare unequal and are
  // skipped.
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return out;
  std::string_view data = base::trimSpace(line.substr(kDataPrefix.size()));
  if (data == "[DONE]") {
    out.done = true;
    return out;
  }
  // With exceptions off, malformed JSON gives a discarded value, which is no object and so is
  // skipped below.
  base::Json record = base::Json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return out;
  // llama-server ends a stream that failed mid-way with an error event
  // instead of "[DONE]"; taking it for a complete answer would hide the failure.
  if (auto error = record.find("error"); error != record.end() && !error->is_null()) {
    out.error = engineError(*error);
    return out;
  }
  // Read before the choices are checked, so a report survives in an event whose choices are
  // missing or empty.
  out.timings = decodeTimings(record, out.finalTimings);
  auto choices = record.find("choices");
  if (choices == record.end() || !choices->is_array() || choices->empty()) return out;
  const base::Json& choice = choices->front();
  if (!choice.is_object()) return out;
  auto delta = choice.find("delta");
  StreamEvent event;
  if (delta != choice.end() && !delta->is_null()) {
    if (!delta->is_object()) return out;
    if (!readText(*delta, "content", event.content)) return out;
    if (!readText(*delta, "reasoning_content", event.reasoningContent)) return out;
  }
  out.event = std::move(event);
  return out;
}

// Only a reference to the sink is kept, so the sink must outlive this object.
CompletionStream::CompletionStream(const std::string& modelId, const DeltaSink& onDelta)
    : parser_(newReasoningParser(modelId)), onDelta_(onDelta) {}

bool CompletionStream::deliver(Delta delta) {
  if (delta.content.empty() && delta.thinking.empty()) return true;
  auto result = onDelta_(delta);
  if (!result) {
    failure_ = result.error();
    return false;
  }
  return true;
}

bool CompletionStream::line(std::string_view text) {
  DecodedLine decoded = decodeEventLine(text);
  if (decoded.done) return false;
  if (decoded.error) {
    failure_ = std::move(decoded.error);
    engineFailed_ = true;
    return false;
  }
  // The two kinds are stored apart, a later report replacing an earlier one of its kind, so
  // progress can't overwrite the final figures.
  if (decoded.timings) (decoded.finalTimings ? timings_ : progress_) = decoded.timings;
  if (!decoded.event) return true;
  StreamEvent& event = *decoded.event;
  // Counts events with text, not texts: one carrying both reasoning and content adds 1.
  if (!event.content.empty() || !event.reasoningContent.empty()) ++pieces_;
  if (!event.reasoningContent.empty()) {
    sawReasoning_ = true;
    if (!deliver({"", std::move(event.reasoningContent)})) return false;
  }
  if (event.content.empty()) return true;
  // Once the engine separates the reasoning itself, content is all answer.
  if (sawReasoning_) return deliver({std::move(event.content), ""});
  ParsedPiece piece = parser_.add(event.content, false);
  return deliver({std::move(piece.content), std::move(piece.thinking)});
}

std::optional<SlotTimings> CompletionStream::timings() const {
  if (timings_) return timings_;
  if (!progress_) return std::nullopt;
  SlotTimings sofar = *progress_;
  sofar.generated = pieces_;  // about one token each
  return sofar;
}

base::Result<void> CompletionStream::finish() {
  if (sawReasoning_) return {};
  // The true flag marks the end of input, where line() passes false.
  ParsedPiece piece = parser_.add("", true);
  if (!deliver({std::move(piece.content), std::move(piece.thinking)})) return *failure_;
  return {};
}

}  // namespace velmo::engine
