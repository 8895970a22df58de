// The model endpoints of the real runtime against the model mirror: the
// list, the NDJSON progress stream, refusals, and deletion.
#include <gtest/gtest.h>

#include "models_fixture.h"

namespace velmo::testing {
namespace {

class ModelEndpoints : public ModelsRuntime {};

TEST_F(ModelEndpoints, FreshListHasSevenModelsNoneInstalled) {
  startRuntime();
  Response list = request("GET", "/v1/models");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.contentType, "application/json; charset=utf-8");
  auto body = nlohmann::json::parse(list.body);
  // Asserted, since the fixed indexes 0 and 6 below need all seven entries.
  ASSERT_EQ(body["models"].size(), 7u);
  for (const auto& m : body["models"]) {
    EXPECT_FALSE(m["installed"].get<bool>()) << m["id"];
    EXPECT_FALSE(m["vision_installed"].get<bool>()) << m["id"];
    // The size of the vision part is listed exactly for the models that support images, and left
    // out for the others.
    EXPECT_EQ(m.contains("vision_size"), m["supports_image"].get<bool>()) << m["id"];
    EXPECT_FALSE(m.contains("sha256") || m.contains("download_url")) << m["id"];
  }
  // Other tests here read `models[0]` as the lite model, so its place at the front matters to them
  // too.
  EXPECT_EQ(body["models"][0]["id"], kLiteId);
  EXPECT_EQ(body["models"][6]["id"], "qwen3-4b-q4");
}

TEST_F(ModelEndpoints, PullStreamsProgressLinesThenDoneAndInstallsTheModel) {
  const std::string content = randomBytes(9 << 20, 21);
  serveLite(content);
  startRuntime();
  const int64_t total = int64_t(content.size());

  Response pull = post("/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})");
  EXPECT_EQ(pull.status, 200);
  EXPECT_EQ(pull.contentType, "application/x-ndjson");
  // At least the opening line at 0, one more progress line and the closing "done". This also keeps
  // the `size() - 2` index below in range.
  ASSERT_GE(pull.lines.size(), 3u);
  // Compared as raw text to pin the exact bytes of a line. The keys stand in alphabetical order,
  // as nlohmann's default object sorts them.
  EXPECT_EQ(pull.body.substr(0, pull.body.find('\n') + 1),
            "{\"completed\":0,\"percent\":0,\"total\":" + std::to_string(total) + ",\"type\":\"progress\"}\n");
  // Runs over every line but the last, which is "done" and carries no counts.
  for (size_t i = 0; i + 1 < pull.lines.size(); ++i) {
    const auto& line = pull.lines[i];
    EXPECT_EQ(line["type"], "progress");
    EXPECT_EQ(line["total"], total);
    int64_t completed = line["completed"];
    // Integer division rounds down: 1048576 of 9437184 bytes gives 11, and 100 appears only when
    // every byte is in.
    EXPECT_EQ(line["percent"], completed * 100 / total) << completed;
  }
  EXPECT_EQ(pull.lines[pull.lines.size() - 2]["completed"], total);
  EXPECT_TRUE(pull.body.ends_with("{\"type\":\"done\"}\n"));

  EXPECT_EQ(base::readFile(modelsDir() + "/" + kLiteFile).value(), content);
  auto list = nlohmann::json::parse(request("GET", "/v1/models").body);
  EXPECT_TRUE(list["models"][0]["installed"].get<bool>());

  // Present already: one report of 1 of 1, no request to the mirror.
  int64_t served = mirror_.bytesSent();
  Response again = post("/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})");
  EXPECT_EQ(again.body, "{\"completed\":1,\"percent\":100,\"total\":1,\"type\":\"progress\"}\n{\"type\":\"done\"}\n");
  EXPECT_EQ(mirror_.bytesSent(), served);
}

TEST_F(ModelEndpoints, FailuresOfAStartedPullArriveAsTheLastLine) {
  const std::string content = randomBytes(4096, 22);
  serveLite(content);
  // The catalog now expects a hash the content does not have, so the download itself succeeds and
  // the check after it fails. The error line names the hash that was computed.
  overrides_[kLiteId]["sha256"] = std::string(64, '0');
  startRuntime();
  struct Case {
    const char* path;
    const char* body;
    // A string rather than a char pointer, because the last case builds its text at run time from
    // the content's hash.
    std::string lastLine;
  };
  // `{}` and `null` are well-formed enough to start the stream and fail as an unknown model,
  // unlike the bodies that the next test sees refused with 400. The extra field "x" is ignored.
  const Case cases[] = {
      {"/v1/models/pull", "{}", R"({"error":"未知模型","type":"error"})"},
      {"/v1/models/pull", "null", R"({"error":"未知模型","type":"error"})"},
      {"/v1/models/pull-vision", R"({"model":"qwen3-1.7b-q4"})", R"({"error":"该模型不支持图片","type":"error"})"},
      {"/v1/models/pull-vision", R"({"model":"qwen3.5-4b-q4","x":1})", R"({"error":"请先下载模型","type":"error"})"},
      {"/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})",
       R"({"error":"模型校验失败：)" + sha256Hex(content) + R"(","type":"error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Response answer = post(c.path, c.body);
    // These failures are reported inside the stream, so the status is still 200 and a client has
    // to read the last line to learn of them.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/x-ndjson");
    // Only the ending is compared, as progress lines may come before the error.
    EXPECT_TRUE(answer.body.ends_with(c.lastLine + "\n")) << answer.body;
  }
  // A file that failed its check must not appear under the installed name.
  EXPECT_FALSE(base::pathExists(modelsDir() + "/" + kLiteFile));
}

TEST_F(ModelEndpoints, MalformedBodiesAndDeletionAnswerPlainJson) {
  startRuntime();
  struct Case {
    const char* path;
    const char* body;
    long status;
    const char* answer;
  };
  // Bodies that do not parse, are arrays or give a model that is no string are refused before any
  // stream starts. Deleting a known model that is not installed still answers ok.
  const Case cases[] = {
      {"/v1/models/pull", "not json", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"/v1/models/pull-vision", "[1]", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"/v1/models/delete", "{", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"/v1/models/pull", R"({"model":5})", 400, "{\"error\":\"请求格式错误\"}\n"},
      {"/v1/models/delete", R"({"model":"no-such"})", 400, "{\"error\":\"未知模型\"}\n"},
      {"/v1/models/delete", R"({"model":"qwen3-1.7b-q4"})", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    Response answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(ModelEndpoints, DeleteRemovesTheInstalledModel) {
  serveLite(randomBytes(4096, 23));
  startRuntime();
  // The pull has to succeed first: delete also answers ok for a model that is not installed, so
  // its reply proves nothing. The list and the missing file below do.
  ASSERT_TRUE(post("/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})").body.ends_with("{\"type\":\"done\"}\n"));
  EXPECT_EQ(post("/v1/models/delete", R"({"model":"qwen3-1.7b-q4"})").body, "{\"ok\":true}\n");
  auto list = nlohmann::json::parse(request("GET", "/v1/models").body);
  EXPECT_FALSE(list["models"][0]["installed"].get<bool>());
  EXPECT_FALSE(base::pathExists(modelsDir() + "/" + kLiteFile));
}

TEST_F(ModelEndpoints, HangingUpStopsTheDownloadAndTheNextPullContinuesFromThePieces) {
  const std::string content = randomBytes(9 << 20, 24);
  serveLite(content);
  startRuntime();
  mirror_.control({{"rate", 1 << 20}});  // per connection: several seconds in all

  Response first = post("/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})",
                      [](const nlohmann::json& line) { return line.value("completed", 0) < (1 << 20); });
  ASSERT_FALSE(first.lines.empty());
  // Shows that the hang-up came before the download was complete; otherwise the second pull would
  // have nothing to continue.
  EXPECT_NE(first.lines.back()["type"], "done");

  // The next pull waits for the first to notice the hang-up and stop.
  mirror_.control({{"rate", 0}, {"reset_stats", true}});
  Response second = post("/v1/models/pull", R"({"model":"qwen3-1.7b-q4"})");
  ASSERT_FALSE(second.lines.empty());
  EXPECT_TRUE(second.body.ends_with("{\"type\":\"done\"}\n")) << second.body;
  // The first progress line of a continued pull starts at the bytes already on disk, not at 0. If
  // it says 2097152 of 9437184, the mirror should send 7340032 bytes plus the one for the probe,
  // 7340033 in all.
  int64_t kept = second.lines.front()["completed"];
  EXPECT_GT(kept, 0);
  // Only what was missing came again (plus the probe's one byte).
  EXPECT_EQ(mirror_.bytesSent(), int64_t(content.size()) - kept + 1);
  EXPECT_EQ(base::readFile(modelsDir() + "/" + kLiteFile).value(), content);
}

TEST_F(ModelEndpoints, ABrokenTestCatalogStopsTheRuntimeAtStart) {
  ASSERT_TRUE(base::writeFileAtomic(dir_.file("broken.json"), R"({"no-such-model":{"size":1}})").ok());
  // Built directly instead of through `startRuntime()`, since this process is expected to exit
  // rather than to serve requests.
  RuntimeOptions options;
  options.env = {{"VELMO_TEST_CATALOG", dir_.file("broken.json")}};
  RuntimeProcess runtime(options);
  auto exit = runtime.process().wait(std::chrono::seconds(10));
  ASSERT_TRUE(exit.has_value());
  // Separates a normal exit from death by a signal, so a crash does not pass as a refusal to
  // start.
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(runtime.process().errors().find("测试模型目录无效: 未知模型 no-such-model"), std::string::npos)
      << runtime.process().errors();
}

}  // namespace
}  // namespace velmo::testing
