// The route table: method + path pattern -> handler. Patterns are absolute
// paths whose segments are literal or `{name}`; a `{name}` segment matches one
// non-empty path segment (an escaped slash "%2F" stays inside its segment)
// and its decoded value is available to the handler as
// request.pathValue("name"). A route registered for GET also serves HEAD.
//
// Paths with dot segments ("/v1/chats/..") match nothing. An unknown path
// gets "404 page not found" and a path known only under other methods gets
// 405 with an Allow header, both as plain text. Routes are
// registered once at start-up, before serving; serve() then only reads the
// table, so any number of threads may call it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"

namespace velmo::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A handler that runs `method` of `routes`, an object holding what a group of
// routes shares; the handlers made from it keep it alive.
template <typename Routes>
Handler memberHandler(std::shared_ptr<Routes> routes, void (Routes::*method)(ResponseWriter&, Request&)) {
  return [routes = std::move(routes), method](ResponseWriter& writer, Request& request) {
    ((*routes).*method)(writer, request);
  };
}

class Router {
 public:
  // Registers `handler` for `method` and `pattern` ("/v1/chats/{id}").
  // When two routes match a path, the one registered first wins.
  void handle(std::string method, std::string_view pattern, Handler handler);

  void serve(ResponseWriter& writer, Request& request) const;

  // Methods that `path` is registered for, sorted, HEAD included for GET:
  // empty when no route matches. What the Allow header of a 405 lists.
  std::vector<std::string> allowedMethods(std::string_view rawPath) const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };

  static std::optional<std::vector<std::string>> decodedSegments(std::string_view rawPath);
  std::vector<std::string> methodsFor(const std::vector<std::string_view>& segments) const;
  const Route* find(std::string_view method, const std::vector<std::string_view>& segments) const;
  static bool matches(const Route& route, const std::vector<std::string_view>& segments);

  std::vector<Route> routes_;
};

// Responds `status` with `text` and a newline as plain text.
void writePlainError(ResponseWriter& writer, int status, std::string_view text);

}  // namespace velmo::http
