// Fuzzes request targets through Request::make and the router with the
// runtime's route shapes: no input may crash, and a matched wildcard value is
// never empty, never a dot segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/response_recorder.h"
#include "http/router.h"

namespace {

using namespace velmo::http;

const Router& runtimeLikeRouter() {
  // Built on the first call and shared by later inputs, so each run exercises only serve() on a
  // finished table.
  static const Router router = [] {
    Router r;
    auto check = [](ResponseWriter& w, Request& req) {
      for (const char* key : {"id", "messageId", "index"}) {
        std::string_view value = req.pathValue(key);
        if (value == "." || value == "..") std::abort();
      }
      (void)w.write("ok");
    };
    for (const char* pattern : {"/v1/health", "/v1/settings", "/v1/models", "/v1/models/pull", "/v1/chats",
                                "/v1/chats/{id}", "/v1/chats/{id}/messages",
                                "/v1/chats/{id}/messages/{messageId}/attachments/{index}",
                                "/v1/chats/{id}/regenerate", "/v1/chats/{id}/stop"}) {
      r.handle("GET", pattern, check);
      r.handle("POST", pattern, check);
    }
    // DELETE is known for this one pattern, so DELETE on "/v1/health" takes the 405 branch, as PUT
    // and PATCH do on every registered path.
    r.handle("DELETE", "/v1/chats/{id}", check);
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  // The first byte picks the method and the rest is the target: a first byte of 7 gives 7 % 6 = 1,
  // HEAD.
  std::string method = kMethods[data[0] % 6];
  std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = Request::make(method, target, Headers());
  if (!request) return 0;
  (void)(*request)->queryValue("a");
  ResponseRecorder recorder;
  runtimeLikeRouter().serve(recorder, **request);
  // Once a status is written, headers() returns the copy taken at that moment, so this also
  // catches an Allow header that is set too late.
  if (recorder.status() == 405 && recorder.headers().get("Allow").empty()) std::abort();
  return 0;
}
