// A real velmo-runtime whose llama-server is the scripted fake engine, with
// installed (placeholder) model files, and a client for the chat endpoints
// that reads answer streams line by line and may hang up at any line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "support/raw_connection.h"
#include "support/runtime_process.h"
#include "support/streamed_request.h"
#include "support/temp_dir.h"

namespace velmo::testing {

inline constexpr char kChatsToken[] = "vm_00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// A catalog model whose output is judged from its text (no forced thinking).
inline constexpr char kPlainModel[] = "deepseek-r1-8b-q4";
inline constexpr char kPlainModelFile[] = "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf";
inline constexpr char kVisionModel[] = "qwen3.5-4b-q4";
inline constexpr char kVisionModelFile[] = "Qwen3.5-4B-Q4_K_M.gguf";
inline constexpr char kVisionComponentFile[] = "Qwen3.5-4B-mmproj-BF16.gguf";

using ChatAnswer = StreamedResponse;

class ChatsRuntime : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path() + "/home"; }

  // The fake engine's behaviour (tools/fake-engine); read when it starts.
  void engineScript(const nlohmann::json& script) {
    ASSERT_TRUE(base::writeFileAtomic(dir_.file("script.json"), script.dump()).ok());
  }

  void installModels() {
    for (const char* file : {kPlainModelFile, kVisionModelFile, kVisionComponentFile}) {
      ASSERT_TRUE(base::writeFileAtomic(home() + "/models/" + file, "gguf").ok());
    }
  }

  // Starts the runtime on the fake engine (unless `llamaServer` names another).
  void startRuntime(std::string llamaServer = "") {
    if (llamaServer.empty()) llamaServer = fakeEngine();
    RuntimeOptions options;
    options.home = home();
    options.token = kChatsToken;
    options.llamaServer = llamaServer;
    runtime_ = std::make_unique<RuntimeProcess>(options);
    ASSERT_TRUE(runtime_->waitReady()) << runtime_->process().errors();
  }

  // The runtime leads its process group, which the engine joins: killing
  // the group leaves no orphaned engine behind.
  void killRuntime() {
    ::kill(-runtime_->process().pid(), SIGKILL);
    runtime_->process().wait(std::chrono::seconds(10));
  }

  // A graceful stop, which also stops the engine; then the group, in case.
  void TearDown() override {
    if (!runtime_) return;
    pid_t group = runtime_->process().pid();
    runtime_->process().signal(SIGTERM);
    runtime_->process().wait(std::chrono::seconds(10));
    ::kill(-group, SIGKILL);
  }

  // One request; `onLine` sees each NDJSON line as it arrives and may return
  // false to hang up.
  ChatAnswer request(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::function<bool(const nlohmann::json&)>& onLine = nullptr) {
    return streamedRequest(client_, runtime_->baseUrl(), kChatsToken, method, path, body, onLine);
  }

  std::string createChat(const std::string& model = kPlainModel) {
    ChatAnswer created = request("POST", "/v1/chats", nlohmann::json{{"model", model}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return nlohmann::json::parse(created.body, nullptr, false).value("id", "");
  }

  nlohmann::json getChat(const std::string& id) {
    ChatAnswer got = request("GET", "/v1/chats/" + id);
    return got.status == 200 ? nlohmann::json::parse(got.body) : nlohmann::json();
  }

  ChatAnswer ask(const std::string& id, const std::string& content,
                 const std::function<bool(const nlohmann::json&)>& onLine = nullptr,
                 const std::string& model = kPlainModel) {
    return request("POST", "/v1/chats/" + id + "/messages",
                   nlohmann::json{{"content", content}, {"model", model}}.dump(), onLine);
  }

  // Completion request bodies the fake engine received, in order.
  std::vector<nlohmann::json> engineRequests() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : fileLines("engine-requests.jsonl")) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // What the engine did, in order: "begin completion", "end completion",
  // "begin save", ... (see tools/fake-engine).
  std::vector<std::string> engineActivity() const { return fileLines("engine-activity"); }

  // From the runtime's log: how many prompt tokens the engine read and found
  // cached for each answer in `chatId`, in order.
  std::vector<std::pair<long, long>> tokensRead(const std::string& chatId) {
    std::vector<std::pair<long, long>> out;
    std::string log = runtime_->process().errors();
    std::regex line("answer_tokens chat=" + chatId + " read=(\\d+) cached=(\\d+)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      out.emplace_back(std::stol((*it)[1]), std::stol((*it)[2]));
    }
    return out;
  }

  // Waits until the chat's saved prompt state is durable (the runtime makes
  // it so in the background).
  bool waitForSavedState(const std::string& chatId) {
    return runtime_->process().waitForErrorText("prompt_state saved chat=" + chatId, std::chrono::seconds(30));
  }

  // The folder of saved prompt states, when there is one (one model and
  // engine build in a test).
  std::string stateFolder() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home() + "/prompt-cache", ec)) return entry.path();
    return "";
  }

  // Polls the chat until `done` says so or `limit` has passed.
  nlohmann::json waitForChat(const std::string& id, const std::function<bool(const nlohmann::json&)>& done,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
    nlohmann::json chat;
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      chat = getChat(id);
      if (done(chat)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return chat;
  }

  // A question sent on a raw connection, whose answer the test may leave
  // unread.
  std::unique_ptr<RawConnection> askUnread(const std::string& id, const std::string& content) {
    auto connection = std::make_unique<RawConnection>(runtime_->port());
    std::string body = nlohmann::json{{"content", content}, {"model", kPlainModel}}.dump();
    EXPECT_TRUE(connection->send("POST /v1/chats/" + id + "/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                 "Authorization: Bearer " + kChatsToken + "\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return connection;
  }

  TempDir dir_;
  std::unique_ptr<RuntimeProcess> runtime_;
  base::HttpClient client_;

 private:
  // The lines of a file the fake engine writes; none while it is missing.
  std::vector<std::string> fileLines(const std::string& name) const {
    std::vector<std::string> out;
    auto text = base::readFile(dir_.file(name));
    if (!text) return out;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text->substr(start, nl - start));
    }
    return out;
  }

  // The system's interpreter: a version-manager shim in front of python3 on
  // PATH can take seconds to start.
  static std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

  std::string fakeEngine() {
    std::string path = dir_.file("llama-server");
    std::string script = "#!/bin/sh\nexport FAKE_ENGINE_SCRIPT='" + dir_.file("script.json") +
                         "'\nexport FAKE_ENGINE_ACTIVITY_FILE='" + dir_.file("engine-activity") +
                         "'\nexport FAKE_ENGINE_REQUESTS_FILE='" + dir_.file("engine-requests.jsonl") +
                         "'\nexec " + python() + " '" VELMO_TOOLS_DIR "/fake-engine/fake_engine.py' \"$@\"\n";
    EXPECT_TRUE(base::writeFileAtomic(path, script, 0700).ok());
    if (!base::pathExists(dir_.file("script.json"))) engineScript(nlohmann::json::object());
    return path;
  }
};

}  // namespace velmo::testing
