/*
 * Matches a request path against the registered routes, segment by segment, and runs the first
 * handler that fits. Patterns and request paths go through the same splitter, but only request
 * segments are percent-decoded, and that happens after splitting. serve() looks for a route by
 * method and path first; only when that fails does it ask which methods the path has, which
 * decides between 404 and 405. Matching is a linear scan in registration order, so that order is
 * part of the behaviour.
 */
#include "http/router.h"

#include <algorithm>

namespace velmo::http {

namespace {

// Splits "/a/b/c" into {"a", "b", "c"}; "/" gives {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  // A path without a leading slash yields no segments, so it cannot match a pattern that starts
  // with one, which has at least one segment. A trailing slash counts: "/a/" gives {"a", ""} and
  // does not match "/a".
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

void writePlainError(ResponseWriter& writer, int status, std::string_view text) {
  writer.header().set("Content-Type", "text/plain; charset=utf-8");
  writer.header().set("X-Content-Type-Options", "nosniff");
  writer.writeHeader(status);
  std::string body(text);
  body += '\n';
  (void)writer.write(body);
}

void Router::handle(std::string method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::move(method);
  for (std::string_view segment : splitPath(pattern)) {
    // The braces need a name between them: "{id}" becomes a wildcard called "id", while "{}" stays
    // literal text.
    bool wildcard = segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
    route.segments.push_back(Segment{
        std::string(wildcard ? segment.substr(1, segment.size() - 2) : segment), wildcard});
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& segments) {
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& want = route.segments[i];
    if (want.wildcard ? segments[i].empty() : segments[i] != want.text) return false;
  }
  return true;
}

const Router::Route* Router::find(std::string_view method,
                                  const std::vector<std::string_view>& segments) const {
  for (const Route& route : routes_) {
    // A HEAD request takes whichever fitting route comes first, so a separate HEAD route must be
    // registered before the GET route for the same path to be reached.
    bool methodFits = route.method == method || (method == "HEAD" && route.method == "GET");
    if (methodFits && matches(route, segments)) return &route;
  }
  return nullptr;
}

std::vector<std::string> Router::allowedMethods(std::string_view rawPath) const {
  std::optional<std::vector<std::string>> decoded = decodedSegments(rawPath);
  if (!decoded) return {};
  return methodsFor(std::vector<std::string_view>(decoded->begin(), decoded->end()));
}

std::vector<std::string> Router::methodsFor(const std::vector<std::string_view>& segments) const {
  std::vector<std::string> methods;
  for (const Route& route : routes_) {
    if (!matches(route, segments)) continue;
    methods.push_back(route.method);
    if (route.method == "GET") methods.emplace_back("HEAD");
  }
  // Several routes can match one path, and a GET route adds HEAD even where HEAD is registered
  // itself. Sorting puts equal names side by side, which std::unique needs to drop them.
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  return methods;
}

// Splits the raw path at its slashes, so that an escaped slash ("%2F") stays
// inside its segment, and decodes each segment. Fails for broken escapes and
// for dot segments, which no route may see.
std::optional<std::vector<std::string>> Router::decodedSegments(std::string_view rawPath) {
  std::vector<std::string> out;
  for (std::string_view raw : splitPath(rawPath)) {
    std::optional<std::string> segment = percentDecode(raw);
    // The check runs on the decoded text, so "%2E%2E" is refused just like "..". One bad segment
    // rejects the whole path, and serve() answers 404.
    if (!segment || *segment == "." || *segment == "..") return std::nullopt;
    out.push_back(std::move(*segment));
  }
  return out;
}

void Router::serve(ResponseWriter& writer, Request& request) const {
  std::optional<std::vector<std::string>> decoded = decodedSegments(request.rawPath());
  if (!decoded) {
    writePlainError(writer, 404, "404 page not found");
    return;
  }
  // These views point into the strings held by `decoded`, which must therefore stay alive and
  // unchanged while they are used.
  std::vector<std::string_view> segments(decoded->begin(), decoded->end());
  const Route* route = find(request.method(), segments);
  if (!route) {
    std::vector<std::string> allowed = methodsFor(segments);
    if (allowed.empty()) {
      writePlainError(writer, 404, "404 page not found");
      return;
    }
    std::string allow;
    for (const std::string& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    // Allow has to be set before writePlainError(), which writes the header; later changes have no
    // effect.
    writer.header().set("Allow", allow);
    writePlainError(writer, 405, "Method Not Allowed");
    return;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = route->segments[i];
    if (segment.wildcard) request.setPathValue(segment.text, std::string(segments[i]));
  }
  route->handler(writer, request);
}

}  // namespace velmo::http
