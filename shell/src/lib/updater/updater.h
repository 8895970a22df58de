// The app's updater: asks the update service whether a newer version is
// published, downloads its archive with progress, verifies the minisign
// signature against the public key built into the app, and only then
// installs it over the running bundle.
//
// Threads: every call blocks its caller (a bridge worker); one Updater is
// shared and its calls may run on several threads at once. Checks and
// downloads run in contexts under lifetime_, which close() cancels: a check
// ends within 30 s (its own timeout), a download when the transfer completes
// or fails (one that stalls for 60 s fails), and either at once on close().
// installMu_ is held for a whole install, so installs take turns and close()
// waits for the one in progress.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "lib/updater/bundle_installer.h"
#include "lib/updater/update_check.h"

namespace velmo::shell {

struct UpdaterSettings {
  std::string endpoint;   // with {{target}}, {{arch}}, {{current_version}}
  std::string publicKey;  // base64 of the minisign public key file
  UpdateTarget target;
  std::string bundleDir;  // the installed bundle, replaced by install()
  std::shared_ptr<InstallSteps> installSteps;  // the real file system when null
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // The newer update, or nothing (204, or no newer version).
  base::Result<std::optional<AvailableUpdate>> check();

  // Progress events as the interface receives them: {"event": "Started",
  // "data": {"contentLength": n}} (no contentLength when the size is not
  // known), {"event": "Progress", "data": {"chunkLength": n}} per received
  // piece, {"event": "Finished"}.
  using Progress = std::function<void(const base::OrderedJson& event)>;

  // The archive, downloaded, its signature verified, and signed as the
  // offered version for this platform.
  base::Result<std::string> download(const AvailableUpdate& update, const Progress& progress);

  // Replaces the installed bundle with a verified archive. Refused once
  // close() was called.
  base::Result<void> install(std::string_view archive);

  // Repairs what an install cut short by a crash left beside the bundle.
  void recoverInterruptedInstall();

  // For the app's exit: ends the checks and downloads in progress (they fail
  // as cancelled), waits for an install in progress to finish (a bundle must
  // not be left between two renames because the window closed), and refuses
  // any later one.
  void close();

 private:
  InstallSteps& installSteps();

  UpdaterSettings settings_;
  base::HttpClient http_;
  const base::ContextPtr lifetime_;  // cancelled by close()
  std::mutex installMu_;  // held for a whole install
  bool closing_ = false;  // guarded by installMu_
};

}  // namespace velmo::shell
