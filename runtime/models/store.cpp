/*
 * Tells from the files on disk which catalog models are installed, and deletes those files. list
 * and get work on copies of the catalog entries and set the flags from what exists at that moment,
 * so no installed state is cached that could go stale. They take no lock; deleteModel holds the
 * store's mutex for its whole run.
 */
#include "models/store.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "models/catalog.h"
#include "models/download_file.h"

namespace velmo::models {

base::HttpClientOptions Store::downloadClientOptions() {
  base::HttpClientOptions options;
  options.connectTimeout = std::chrono::seconds(15);
  options.responseHeaderTimeout = std::chrono::seconds(30);
  // A body that delivers nothing for this long is dropped and retried, so a
  // frozen connection resumes by itself instead of hanging for ever.
  options.stallTimeout = std::chrono::seconds(30);
  options.maxConnectionsPerHost = 8;
  options.maxIdleConnections = 8;
  options.idleConnectionTimeout = std::chrono::seconds(90);
  return options;
}

base::Result<std::shared_ptr<Store>> Store::create(std::string dir) {
  // The catalog is read first, so a bad one fails before the directory is created.
  auto catalog = catalogFromEnvironment();
  if (!catalog) return catalog.error();
  return create(std::move(dir), std::move(catalog.value()));
}

base::Result<std::shared_ptr<Store>> Store::create(std::string dir, std::vector<Model> catalog,
                                                base::HttpClientOptions clientOptions) {
  if (auto made = base::ensureDir(dir); !made) return made.error();
  return std::shared_ptr<Store>(new Store(std::move(dir), std::move(catalog), clientOptions));
}

Store::Store(std::string dir, std::vector<Model> catalog, base::HttpClientOptions clientOptions)
    : dir_(std::move(dir)),
      catalog_(std::move(catalog)),
      client_(clientOptions),
      retryDelay_(downloadRetryDelay) {}

void Store::markInstalled(Model& model) const {
  model.installed = base::pathExists(base::joinPath(dir_, model.filename));
  // Stays false without image support or a vision filename, whatever lies on disk.
  model.visionInstalled = model.supportsImage && !model.visionFilename.empty() &&
                          base::pathExists(base::joinPath(dir_, model.visionFilename));
}

std::vector<Model> Store::list() const {
  std::vector<Model> models = catalog_;
  for (Model& m : models) {
    markInstalled(m);
    // Pieces count only while their file is missing, and both files add up: 300 bytes kept of the
    // weights and 200 of the projector raise keptBytes by 500.
    if (!m.installed) m.keptBytes += partBytes(base::joinPath(dir_, m.filename) + ".part");
    if (m.supportsImage && !m.visionFilename.empty() && !m.visionInstalled) {
      m.keptBytes += partBytes(base::joinPath(dir_, m.visionFilename) + ".part");
    }
  }
  return models;
}

std::optional<Model> Store::get(const std::string& id) const {
  for (const Model& entry : catalog_) {
    if (entry.id != id) continue;
    Model m = entry;
    markInstalled(m);
    return m;
  }
  return std::nullopt;
}

base::Result<std::string> Store::path(const std::string& id) const {
  auto model = get(id);
  if (!model) return base::Error("未知模型");
  if (!model->installed) return base::Error("模型尚未下载");
  return base::joinPath(dir_, model->filename);
}

base::Result<std::string> Store::visionPath(const std::string& id) const {
  auto model = get(id);
  if (!model || !model->supportsImage || model->visionFilename.empty()) {
    return base::Error("该模型不支持图片");
  }
  if (!model->visionInstalled) return base::Error("图片识别组件尚未下载");
  return base::joinPath(dir_, model->visionFilename);
}

base::Result<void> Store::deleteModel(const std::string& id) {
  std::lock_guard lock(mu_);
  // get takes no lock itself, so it can be called while mu_ is held.
  auto model = get(id);
  if (!model) return base::Error("未知模型");
  std::string weights = base::joinPath(dir_, model->filename);
  // If the weights cannot be removed, the deletion stops here with their pieces and the projector
  // untouched.
  if (auto removed = removeIfExists(weights); !removed) return removed;
  removePartialArtifacts(weights);
  if (!model->visionFilename.empty()) {
    std::string projector = base::joinPath(dir_, model->visionFilename);
    (void)removeIfExists(projector);
    removePartialArtifacts(projector);
  }
  return {};
}

void removePartialArtifacts(const std::string& path) {
  std::string part = path + ".part";
  ::unlink(part.c_str());
  ::unlink((part + ".assembling").c_str());
  // Chunk names carry offsets that depend on the prefix present when the ranges were split, so
  // they are looked up instead of built: 100 bytes in four parts begin with chunk-0-24, but after
  // a 20-byte prefix with chunk-20-39.
  for (const std::string& chunk : chunkFilesOf(part)) ::unlink(chunk.c_str());
}

}  // namespace velmo::models
