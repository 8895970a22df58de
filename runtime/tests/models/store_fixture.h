// A model store on a temporary directory whose catalog points at a local
// model mirror, with helpers to serve small model files and record progress.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "models/catalog.h"
#include "models/store.h"
#include "support/model_mirror.h"
#include "support/temp_dir.h"

namespace velmo::models {

// Records every report and whether two ever overlapped.
class ProgressLog {
 public:
  ProgressCallback callback() {
    return [this](Progress p) {
      if (inFlight_.fetch_add(1) != 0) overlapped_ = true;
      {
        std::lock_guard lock(mu_);
        reports_.push_back(p);
      }
      inFlight_.fetch_sub(1);
    };
  }
  std::vector<Progress> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  mutable std::mutex mu_;
  std::vector<Progress> reports_;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> overlapped_{false};
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : catalog_(builtinCatalog(mirror_.baseUrl())) {}

  Model& entry(const std::string& id) {
    for (auto& m : catalog_) {
      if (m.id == id) return m;
    }
    throw std::runtime_error("no model " + id);
  }

  // The mirror path of a download URL: without the host and the query.
  std::string mirrorPath(const std::string& url) const {
    std::string rest = url.substr(mirror_.baseUrl().size() + 1);
    return rest.substr(0, rest.find('?'));
  }

  // Serves `content` as the model's weights; the catalog expects it.
  void serveWeights(const std::string& id, const std::string& content) {
    Model& m = entry(id);
    mirror_.putFile(mirrorPath(m.downloadUrl), content);
    m.size = static_cast<int64_t>(content.size());
    m.sha256 = testing::sha256Hex(content);
  }
  void serveProjector(const std::string& id, const std::string& content) {
    Model& m = entry(id);
    mirror_.putFile(mirrorPath(m.visionUrl), content);
    m.visionSize = static_cast<int64_t>(content.size());
    m.visionSha256 = testing::sha256Hex(content);
  }

  // The store over the catalog as it stands; retries pause for no time and
  // their attempt numbers are recorded.
  Store& store(base::HttpClientOptions options = Store::downloadClientOptions()) {
    if (!store_) {
      auto made = Store::create(dir_.path() + "/models", catalog_, options);
      if (!made) throw std::runtime_error(made.error().message());
      store_ = *made;
      store_->setRetryDelay([this](int attempt) {
        std::lock_guard lock(delaysMu_);
        delays_.push_back(attempt);
        return std::chrono::milliseconds(0);
      });
    }
    return *store_;
  }

  std::string modelPath(const std::string& name) const { return dir_.path() + "/models/" + name; }
  void writeModelFile(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(dir_.path() + "/models");
    ASSERT_TRUE(base::writeFileAtomic(modelPath(name), content).ok());
  }
  std::string readModelFile(const std::string& name) const {
    auto content = base::readFile(modelPath(name));
    return content ? *content : "<missing>";
  }
  // Names of every file in the models directory, sorted.
  std::vector<std::string> modelFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/models")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<int> retryAttempts() {
    std::lock_guard lock(delaysMu_);
    return delays_;
  }

  base::Result<void> pull(const std::string& id, ProgressLog& log,
                          base::ContextPtr ctx = base::Context::background()) {
    return store().pull(ctx, id, log.callback());
  }

  testing::ModelMirror mirror_;
  testing::TempDir dir_;
  std::vector<Model> catalog_;
  std::shared_ptr<Store> store_;
  std::mutex delaysMu_;
  std::vector<int> delays_;
};

inline constexpr size_t kMiB = 1 << 20;

}  // namespace velmo::models
