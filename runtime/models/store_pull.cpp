// Store::pull and Store::pullVision: which files a model needs, and progress over all of
// them. The files themselves are fetched by the Downloader.
#include "base/files.h"
#include "models/store.h"

namespace velmo::models {

namespace {

Artifact weightsOf(const Model& m) { return {m.filename, m.downloadUrl, m.sha256, m.size}; }
Artifact projectorOf(const Model& m) { return {m.visionFilename, m.visionUrl, m.visionSha256, m.visionSize}; }

}  // namespace

base::Result<void> Store::pull(const base::ContextPtr& ctx, const std::string& id,
                               const ProgressCallback& onProgress) {
  // A failed wait leaves the mutex unheld, so this returns before the guard below adopts it.
  if (auto locked = base::lockUnlessEnded(mu_, *ctx); !locked) return locked.error();
  std::lock_guard lock(mu_, std::adopt_lock);
  auto model = get(id);
  if (!model) return base::Error("未知模型");
  std::vector<Artifact> artifacts{weightsOf(*model)};
  // A model may support images without naming a projector file; the weights alone are enough then.
  if (model->supportsImage && !model->visionFilename.empty()) artifacts.push_back(projectorOf(*model));
  return pullArtifacts(ctx, artifacts, onProgress);
}

base::Result<void> Store::pullVision(const base::ContextPtr& ctx, const std::string& id,
                                     const ProgressCallback& onProgress) {
  if (auto locked = base::lockUnlessEnded(mu_, *ctx); !locked) return locked.error();
  std::lock_guard lock(mu_, std::adopt_lock);
  auto model = get(id);
  if (!model || !model->supportsImage) return base::Error("该模型不支持图片");
  // The flag is read after the wait for the mutex, so a deletion that ran meanwhile is seen.
  if (!model->installed) return base::Error("请先下载模型");
  return pullArtifacts(ctx, {projectorOf(*model)}, onProgress);
}

base::Result<void> Store::pullArtifacts(const base::ContextPtr& ctx, const std::vector<Artifact>& artifacts,
                                        const ProgressCallback& onProgress) {
  std::vector<Artifact> missing;
  int64_t total = 0;
  for (const Artifact& a : artifacts) {
    // Presence alone decides: a file already there is neither fetched nor counted in the total.
    if (base::pathExists(base::joinPath(dir_, a.filename))) continue;
    missing.push_back(a);
    total += a.size;
  }
  // The caller still gets one full report, 1 of 1, since no download will send any.
  if (missing.empty()) {
    onProgress({1, 1});
    return {};
  }
  Downloader downloader(client_, retryDelay_, dir_);
  // Joins the files into one scale. With missing files of 4000 and 1000 bytes, 250 bytes into the
  // second is reported as 4250 of 5000.
  int64_t completedBefore = 0;
  for (const Artifact& a : missing) {
    auto pulled = downloader.pullArtifact(ctx, a, [&](int64_t completed) {
      onProgress({completedBefore + completed, total});
    });
    // Files fetched before the failure stay, and the next pull skips them.
    if (!pulled) return pulled;
    completedBefore += a.size;
  }
  return {};
}

}  // namespace velmo::models
