// JSON bodies nested 200,000 levels deep, sent to the real runtime: each is
// refused with 400 and its Chinese message, and the runtime goes on
// answering. A question nested like that used to overflow the stack of the
// runtime (under AddressSanitizer already at 5,000 levels).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/raw_connection.h"
#include "support/runtime_process.h"

namespace velmo::testing {
namespace {

constexpr char kToken[] = "vm_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int kLevels = 200000;

// Builds well-formed JSON, for example "[[]]" for 2, so a refusal is due to the depth and not to a
// syntax error. At the full depth it is 400,000 bytes.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

RuntimeOptions withToken() {
  RuntimeOptions options;
  options.token = kToken;
  return options;
}

class DeepJson : public ::testing::Test {
 protected:
  // The process starts during construction, but the readiness check waits for SetUp, because fatal
  // assertions can't be used in a constructor.
  DeepJson() : runtime_(withToken()) {}
  void SetUp() override { ASSERT_TRUE(runtime_.waitReady()) << runtime_.process().errors(); }

  RawResponse send(const std::string& method, const std::string& path, const std::string& body) {
    // Each request gets a fresh connection, so a refusal that closes its connection can't disturb
    // the next case.
    RawConnection conn(runtime_.port());
    EXPECT_TRUE(conn.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
    auto answer = conn.readResponse(std::chrono::seconds(30));
    EXPECT_TRUE(answer) << "no answer to " << path;
    // With no answer, a default response is returned, so the caller's comparisons fail instead of
    // dereferencing an empty optional.
    return answer.value_or(RawResponse{});
  }

  RuntimeProcess runtime_;
};

TEST_F(DeepJson, RefusesDeeplyNestedBodiesAndKeepsServing) {
  // A real chat is needed so that the message and regenerate cases are refused for their bodies
  // and not for an unknown chat.
  RawResponse created = send("POST", "/v1/chats", R"({"model":"deepseek-r1-8b-q4"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string chat = nlohmann::json::parse(created.body).at("id");

  // The depth sits in a field the request doesn't need: in the first case everything else is
  // valid, in the second it hides inside an attachment. Each endpoint answers with its own
  // message, so settings reports the context size.
  struct Case {
    std::string method, path, body, error;
  } cases[] = {
      {"POST", "/v1/chats/" + chat + "/messages",
       R"({"content":"你好","model":"deepseek-r1-8b-q4","attachments":[],"x":)" + nested(kLevels) + "}",
       "请求格式错误或附件总大小超出限制"},
      {"POST", "/v1/chats/" + chat + "/messages", "{\"attachments\":[{\"x\":" + nested(kLevels) + "}]}",
       "请求格式错误或附件总大小超出限制"},
      {"PUT", "/v1/settings", "{\"x\":" + nested(kLevels) + "}", "上下文大小仅支持 8K、16K、32K 或 64K"},
      {"POST", "/v1/chats/" + chat + "/regenerate", "{\"x\":" + nested(kLevels) + "}", "请求格式错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawResponse refused = send(c.method, c.path, c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"" + c.error + "\"}\n");
  }
  // The same process has now taken all four bodies; it must still know the chat and not merely
  // accept connections.
  EXPECT_EQ(send("GET", "/v1/chats/" + chat, "").status, 200);
  EXPECT_TRUE(runtime_.process().running()) << runtime_.process().errors();
}

}  // namespace
}  // namespace velmo::testing
