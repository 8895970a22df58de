/*
 * Keeps body bytes in a string and fails with a broken-pipe error once the recorder is abandoned
 * or its byte limit is hit.
 */
#include "http/response_recorder.h"

namespace velmo::http {

namespace {

base::Error brokenPipe() { return base::Error("write: broken pipe", base::ErrorKind::Network); }

}  // namespace

void ResponseRecorder::writeHeader(int status) {
  if (status_) return;
  status_ = status;
  sent_ = pending_;
}

base::Result<void> ResponseRecorder::write(std::string_view data) {
  writeHeader(200);
  if (abandoned_) return brokenPipe();
  // Bytes up to the limit are still kept: with a limit of 10 and 8 bytes stored, writing 5 appends
  // 2 and fails.
  if (failAfter_ && body_.size() + data.size() > *failAfter_) {
    body_.append(data.substr(0, *failAfter_ - std::min(*failAfter_, body_.size())));
    return brokenPipe();
  }
  body_.append(data);
  return {};
}

base::Result<void> ResponseRecorder::flush() {
  writeHeader(200);
  if (abandoned_ || (failAfter_ && body_.size() >= *failAfter_)) return brokenPipe();
  ++flushes_;
  flushedBody_ = body_;
  return {};
}

}  // namespace velmo::http
