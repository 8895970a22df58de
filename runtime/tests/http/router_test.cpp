/*
 * Sends requests through Router::serve and compares status, body and headers. The handlers in the
 * shared table write their own name and path values, so the body shows both which route was chosen
 * and what its wildcards caught.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/response_recorder.h"

namespace velmo::http {
namespace {

// The route table shape of the runtime: literal routes, one- and
// three-wildcard routes, several methods on one path.
Router makeRouter() {
  Router router;
  // The returned handler keeps its own copy of the name. The parameter is gone once this lambda
  // returns, while the router calls the handler much later.
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      std::string body = name;
      for (const char* key : {"id", "messageId", "index"}) {
        // A key that the route does not have reads as empty and is left out, so one handler body
        // serves routes with no, one or three wildcards.
        if (!r.pathValue(key).empty()) body += " " + std::string(key) + "=" + std::string(r.pathValue(key));
      }
      (void)w.write(body);
    };
  };
  router.handle("GET", "/v1/health", named("health"));
  router.handle("GET", "/v1/settings", named("getSettings"));
  router.handle("PUT", "/v1/settings", named("updateSettings"));
  router.handle("POST", "/v1/models/pull", named("pullModel"));
  router.handle("GET", "/v1/chats/{id}", named("getChat"));
  router.handle("GET", "/v1/chats/{id}/messages/{messageId}/attachments/{index}", named("preview"));
  router.handle("PATCH", "/v1/chats/{id}", named("renameChat"));
  router.handle("DELETE", "/v1/chats/{id}", named("deleteChat"));
  router.handle("POST", "/v1/chats/{id}/stop", named("stopStream"));
  return router;
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* body;   // handler name with path values, or the plain-text answer
  const char* allow;  // expected Allow header, "" for none
};

TEST(Router, DispatchesByMethodAndPattern) {
  // HEAD is answered by the GET route, and its row still has a body because the recorder keeps
  // what the handler writes. A 405 answer lists the methods of all routes that match the path,
  // sorted, with HEAD added where GET exists: GET, PATCH and DELETE give "DELETE, GET, HEAD,
  // PATCH". Dot segments are refused whether escaped or not.
  const RouteCase cases[] = {
      {"GET", "/v1/health", 200, "health", ""},
      {"HEAD", "/v1/health", 200, "health", ""},
      {"PUT", "/v1/settings", 200, "updateSettings", ""},
      {"GET", "/v1/chats/abc", 200, "getChat id=abc", ""},
      {"PATCH", "/v1/chats/abc", 200, "renameChat id=abc", ""},
      {"GET", "/v1/chats/c1/messages/m2/attachments/0", 200, "preview id=c1 messageId=m2 index=0", ""},
      // An escaped slash stays inside its segment and is decoded in the value.
      {"GET", "/v1/chats/a%2Fb", 200, "getChat id=a/b", ""},
      {"GET", "/v1/chats/%E4%BC%9A", 200, "getChat id=会", ""},
      {"POST", "/v1/chats/x/stop", 200, "stopStream id=x", ""},
      {"GET", "/v1/nothing", 404, "404 page not found\n", ""},
      {"GET", "/v1/health/", 404, "404 page not found\n", ""},
      {"GET", "/v1/chats/", 404, "404 page not found\n", ""},  // a wildcard needs a non-empty segment
      {"GET", "/v1/chats/a/b", 404, "404 page not found\n", ""},
      {"GET", "/v1/chats/..", 404, "404 page not found\n", ""},
      {"GET", "/v1/chats/%2e%2e", 404, "404 page not found\n", ""},
      {"POST", "/v1/chats/./stop", 404, "404 page not found\n", ""},
      {"POST", "/v1/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/v1/settings", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
      {"POST", "/v1/chats/abc", 405, "Method Not Allowed\n", "DELETE, GET, HEAD, PATCH"},
      {"GET", "/v1/models/pull", 405, "Method Not Allowed\n", "POST"},
  };
  Router router = makeRouter();
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto request = Request::make(c.method, c.target, Headers());
    ASSERT_TRUE(request.ok());
    ResponseRecorder recorder;
    router.serve(recorder, **request);
    EXPECT_EQ(recorder.status(), c.status);
    EXPECT_EQ(recorder.body(), c.body);
    // A header that was not set reads as empty, so this also checks that 200 and 404 answers carry
    // no Allow.
    EXPECT_EQ(recorder.headers().get("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(recorder.headers().get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, FirstRegisteredRouteWinsWhenTwoMatch) {
  Router router;
  // The order of registration decides, not how exact a pattern is. A literal route must therefore
  // be added before a wildcard route that also matches its path.
  router.handle("GET", "/v1/chats/{id}", [](ResponseWriter& w, Request&) { (void)w.write("wildcard"); });
  router.handle("GET", "/v1/chats/special", [](ResponseWriter& w, Request&) { (void)w.write("literal"); });
  auto request = Request::make("GET", "/v1/chats/special", Headers());
  ASSERT_TRUE(request.ok());
  ResponseRecorder recorder;
  router.serve(recorder, **request);
  EXPECT_EQ(recorder.body(), "wildcard");
}

}  // namespace
}  // namespace velmo::http
