// The model store: the runtime's single authority on language models. Owns
// the models directory (nothing else writes into it), the read-only catalog
// and the HTTP client that every download uses.
//
// Threads: any request thread may call any method. list, get, path and
// visionPath take no lock: the catalog never changes and they only query the
// file system. mu_ is held for the whole of pull, pullVision and
// deleteModel, so one download or deletion runs at a time (a parallel
// download's own threads: downloader.h). A second one waits for the first
// to end, without a time-out; a pull waits only as long as its context
// lasts: when its client goes away it gives up the wait with the context's
// error. The context also ends a running download (downloader.h).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "models/download_errors.h"
#include "models/downloader.h"
#include "models/model.h"
#include "models/progress.h"

namespace velmo::models {

class Store {
 public:
  // Creates `dir` (0700) with its parents and uses the catalog of the
  // environment (catalogFromEnvironment). The file-system error, or a broken
  // VELMO_TEST_CATALOG, fails it.
  static base::Result<std::shared_ptr<Store>> create(std::string dir);
  // The same with a given catalog and download client settings (tests).
  static base::Result<std::shared_ptr<Store>> create(std::string dir, std::vector<Model> catalog,
                                                  base::HttpClientOptions clientOptions = downloadClientOptions());

  // Settings of the download client: connections, time-outs, the 30 s stall limit.
  static base::HttpClientOptions downloadClientOptions();

  const std::string& dir() const { return dir_; }
  // Replaces downloadRetryDelay; set before the store is shared.
  void setRetryDelay(RetryDelay delay) { retryDelay_ = std::move(delay); }

  // The catalog in order with installed, visionInstalled and keptBytes
  // computed afresh.
  std::vector<Model> list() const;
  // The entry whose ID equals `id` exactly, with the installed flags.
  std::optional<Model> get(const std::string& id) const;
  // The weights' path if the file exists: "未知模型", "模型尚未下载".
  base::Result<std::string> path(const std::string& id) const;
  // The projector's path if it exists: "该模型不支持图片", "图片识别组件尚未下载".
  base::Result<std::string> visionPath(const std::string& id) const;

  // Removes the model's files and every unfinished download of them.
  base::Result<void> deleteModel(const std::string& id);
  // Makes the weights and, for an image model, the projector present.
  base::Result<void> pull(const base::ContextPtr& ctx, const std::string& id, const ProgressCallback& onProgress);
  // Makes the projector present; the weights must be installed already.
  base::Result<void> pullVision(const base::ContextPtr& ctx, const std::string& id,
                                const ProgressCallback& onProgress);

 private:
  Store(std::string dir, std::vector<Model> catalog, base::HttpClientOptions clientOptions);
  base::Result<void> pullArtifacts(const base::ContextPtr& ctx, const std::vector<Artifact>& artifacts,
                                   const ProgressCallback& onProgress);

  // Sets installed and visionInstalled from the files present.
  void markInstalled(Model& model) const;

  const std::string dir_;
  const std::vector<Model> catalog_;
  base::HttpClient client_;
  RetryDelay retryDelay_;
  std::mutex mu_;
};

// Removes "<path>.part", "<path>.part.assembling" and every
// "<path>.part.chunk-*", ignoring every failure.
void removePartialArtifacts(const std::string& path);

}  // namespace velmo::models
