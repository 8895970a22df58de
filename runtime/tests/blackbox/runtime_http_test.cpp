// The runtime's HTTP interface on the wire: exact answers of health and
// settings, and the request wrapper's refusals with the real server.
#include <gtest/gtest.h>

#include "support/raw_connection.h"
#include "support/runtime_process.h"

namespace velmo::testing {
namespace {

constexpr char kToken[] = "vm_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Expected in every answer, refusals included. The health test compares the head as text, so the
// order of these two lines matters as well.
constexpr char kCors[] =
    "Access-Control-Allow-Headers: Authorization, Content-Type\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n";

// RuntimeProcess takes its options when constructed, so the fixture needs them ready as one
// expression for its initializer list.
RuntimeOptions withToken() {
  RuntimeOptions options;
  options.token = kToken;
  return options;
}

// GoogleTest builds a new fixture for each test, so each one has a runtime of its own. Settings
// saved by one test do not reach the other, and both can count on the default context length of
// 32768.
class RuntimeHttp : public ::testing::Test {
 protected:
  RuntimeHttp() : runtime_(withToken()) {}
  void SetUp() override { ASSERT_TRUE(runtime_.waitReady()); }

  // Sends one request on a new connection. `headers` must consist of complete lines, each ending
  // in \r\n, because the blank line that closes the head is added here. Content-Length is added
  // only for a body that is not empty.
  RawResponse exchange(const std::string& method, const std::string& path, const std::string& headers,
                       const std::string& body = "") {
    RawConnection conn(runtime_.port());
    std::string request = method + " " + path + " HTTP/1.1\r\n" + headers;
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    EXPECT_TRUE(conn.send(request + "\r\n" + body));
    // An answer to HEAD announces a length but has no body, so the reader is told not to wait for
    // one.
    auto answer = conn.readResponse(std::chrono::seconds(5), method == "HEAD");
    EXPECT_TRUE(answer);
    // After a failed read the caller gets a default answer, and its own checks then fail without
    // reading an empty optional.
    return answer.value_or(RawResponse{});
  }

  static std::string authorized(const std::string& more = "") {
    return std::string("Host: 127.0.0.1\r\nAuthorization: Bearer ") + kToken + "\r\n" + more;
  }

  // The head without its Date line, which changes every second.
  static std::string stableHead(const RawResponse& answer) {
    std::string head = answer.head;
    size_t date = head.find("Date: ");
    // The + 2 takes the line's own \r\n along: with "Date: " at 50 and the line end at 85, 37
    // characters go and the next header moves up to 50.
    if (date != std::string::npos) head.erase(date, head.find("\r\n", date) + 2 - date);
    return head;
  }

  RuntimeProcess runtime_;
};

TEST_F(RuntimeHttp, HealthAndSettingsAnswerExactly) {
  // The Origin is sent to have it echoed in Access-Control-Allow-Origin. The length of 205 counts
  // bytes, not characters: the seven Chinese characters and marks in engine_message take three
  // bytes each in UTF-8, and the final newline counts too.
  RawResponse health = exchange("GET", "/v1/health", authorized("Origin: velmo://localhost\r\n"));
  EXPECT_EQ(stableHead(health),
            std::string("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: velmo://localhost\r\nVary: Origin\r\n") +
                kCors + "Content-Type: application/json; charset=utf-8\r\nContent-Length: 205\r\n\r\n");
  EXPECT_EQ(health.body,
            "{\"active_model\":\"\",\"engine_available\":false,\"engine_device\":\"\","
            "\"engine_device_memory_mib\":0,"
            "\"engine_message\":\"未找到 llama-server，请设置 VELMO_LLAMA_SERVER\","
            "\"status\":\"ready\",\"version\":\"0.1.0-dev\"}\n");

  EXPECT_EQ(exchange("GET", "/v1/settings", authorized()).body, "{\"context_length\":32768,\"device\":\"auto\"}\n");
  RawResponse put = exchange("PUT", "/v1/settings", authorized("Content-Type: application/json\r\n"),
                             "{\"context_length\":65536}");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{\"context_length\":65536,\"device\":\"auto\"}\n");
  // 12000 lies between two accepted sizes, 8192 and 16384, and must be refused, not rounded. The
  // GET after it shows that the 65536 saved before is still in force.
  RawResponse bad = exchange("PUT", "/v1/settings", authorized("Content-Type: application/json\r\n"),
                             "{\"context_length\":12000}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"上下文大小仅支持 8K、16K、32K 或 64K\"}\n");
  EXPECT_EQ(exchange("GET", "/v1/settings", authorized()).body, "{\"context_length\":65536,\"device\":\"auto\"}\n");

  RawResponse head = exchange("HEAD", "/v1/health", authorized());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "205");
}

TEST_F(RuntimeHttp, RefusalsCarryTheirStatusAndCrossOriginHeaders) {
  struct Case {
    const char* name;
    std::string method, path, headers, body;
    int status;
    std::string answer;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // Each case is meant to fail for one reason only. The Host case carries the right token, and the
  // text/plain body would be valid as JSON. The oversized body is also valid JSON with an accepted
  // size, but 28 bytes before the letters and 2 after them bring it to 1048606 bytes, 30 past 1
  // MiB.
  const Case cases[] = {
      {"no token", "GET", "/v1/health", "Host: 127.0.0.1\r\nOrigin: http://velmo.localhost\r\n", "", 401,
       "{\"error\":\"本地运行时认证失败\"}\n"},
      {"unknown route needs the token too", "GET", "/v1/nothing", "Host: 127.0.0.1\r\n", "", 401,
       "{\"error\":\"本地运行时认证失败\"}\n"},
      {"unknown route", "GET", "/v1/nothing", authorized(), "", 404, "404 page not found\n"},
      {"wrong method", "POST", "/v1/health", authorized(json), "{}", 405, "Method Not Allowed\n"},
      {"preflight", "OPTIONS", "/v1/settings", "Host: 127.0.0.1\r\nOrigin: http://velmo.localhost\r\n", "", 204, ""},
      {"rebinding host", "GET", "/v1/health", std::string("Host: attacker.example:80\r\nAuthorization: Bearer ") + kToken + "\r\n", "", 403,
       "{\"error\":\"仅允许本机访问\"}\n"},
      {"form body", "PUT", "/v1/settings", authorized("Content-Type: text/plain\r\n"), "{\"context_length\":8192}",
       415, "{\"error\":\"请求格式错误\"}\n"},
      {"body past 1 MiB", "PUT", "/v1/settings", authorized(json),
       "{\"context_length\":8192,\"x\":\"" + std::string(1 << 20, 'a') + "\"}", 400,
       "{\"error\":\"上下文大小仅支持 8K、16K、32K 或 64K\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse answer = exchange(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(answer.headers["access-control-allow-methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    // Worked out from the request itself: only the cases that send this Origin may get it back,
    // and the others must show no allowed origin.
    bool allowedOrigin = c.headers.find("Origin: http://velmo.localhost") != std::string::npos;
    EXPECT_EQ(answer.headers["access-control-allow-origin"], allowedOrigin ? "http://velmo.localhost" : "");
  }
  // Two of the refused requests asked for 8192; the default shows that neither was saved.
  EXPECT_EQ(exchange("GET", "/v1/settings", authorized()).body, "{\"context_length\":32768,\"device\":\"auto\"}\n");
}

}  // namespace
}  // namespace velmo::testing
