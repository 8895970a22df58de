// A real velmo-runtime whose model downloads go to a local model mirror, with
// a test catalog that makes the models small, and a client for the model
// endpoints that reads the NDJSON progress stream line by line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "support/model_mirror.h"
#include "support/runtime_process.h"
#include "support/streamed_request.h"
#include "support/temp_dir.h"

namespace velmo::testing {

inline constexpr char kModelsToken[] = "vm_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr char kLiteId[] = "qwen3-1.7b-q4";
inline constexpr char kLiteRemote[] =
    "ggml-org/Qwen3-1.7B-GGUF/resolve/daeb8e2d528a760970442092f6bf1e55c3b659eb/Qwen3-1.7B-Q4_K_M.gguf";
inline constexpr char kLiteFile[] = "Qwen3-1.7B-Q4_K_M.gguf";

using Response = StreamedResponse;

class ModelsRuntime : public ::testing::Test {
 protected:
  // Serves `content` as the lite model's weights and records its size and
  // digest in the test catalog. Call before startRuntime().
  void serveLite(const std::string& content) {
    mirror_.putFile(kLiteRemote, content);
    overrides_[kLiteId] = {{"size", content.size()}, {"sha256", sha256Hex(content)}};
  }

  void startRuntime() {
    ASSERT_TRUE(base::writeFileAtomic(dir_.file("catalog.json"), overrides_.dump()).ok());
    RuntimeOptions options;
    options.home = dir_.path() + "/home";
    options.token = kModelsToken;
    options.env = {{"VELMO_MODEL_MIRROR", mirror_.baseUrl()}, {"VELMO_TEST_CATALOG", dir_.file("catalog.json")}};
    runtime_ = std::make_unique<RuntimeProcess>(options);
    ASSERT_TRUE(runtime_->waitReady()) << runtime_->process().errors();
  }

  void killRuntime() {
    runtime_->process().signal(SIGKILL);
    runtime_->process().wait(std::chrono::seconds(5));
  }

  // One request; `onLine` sees each NDJSON line as it arrives and may
  // return false to hang up.
  Response request(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::function<bool(const nlohmann::json&)>& onLine = nullptr) {
    Response answer = streamedRequest(client_, runtime_->baseUrl(), kModelsToken, method, path, body, onLine);
    EXPECT_FALSE(answer.failure) << answer.failure->message();
    return answer;
  }

  Response post(const std::string& path, const std::string& body,
              const std::function<bool(const nlohmann::json&)>& onLine = nullptr) {
    return request("POST", path, body, onLine);
  }

  std::string modelsDir() const { return dir_.path() + "/home/models"; }
  // Bytes held by unfinished-download files.
  int64_t bytesOfPieces() const {
    int64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(modelsDir())) {
      if (e.path().filename().string().find(".part") != std::string::npos) total += int64_t(e.file_size());
    }
    return total;
  }

  ModelMirror mirror_;
  TempDir dir_;
  nlohmann::json overrides_ = nlohmann::json::object();
  std::unique_ptr<RuntimeProcess> runtime_;
  base::HttpClient client_;
};

}  // namespace velmo::testing
