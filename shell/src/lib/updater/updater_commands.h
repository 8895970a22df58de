// The updater's bridge commands: check, download_and_install, download and
// install (restart is an app command).
//
// While download_and_install or download runs, the page receives its
// progress as DOM events on window: a CustomEvent named
// "velmo:updater-progress" whose detail is {"rid", "event", "data"} with the
// event "Started" (data.contentLength, absent when unknown), "Progress"
// (data.chunkLength) or "Finished" (no data).
//
// Threads: the handlers run on the main thread and hand every call's work to
// a detached worker of its own (runOnWorker): a check, or a transfer (a
// download, an install, or both). Progress events leave from the transfer's
// worker. Checks may run side by side; one transfer at a time (busy_). The
// workers keep the session, and so the Updater, alive until they end; nothing
// waits for them. Updater::close(), on the app's exit, ends a check or a
// download at once and lets an install finish (updater.h).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/bridge/command_bridge.h"
#include "lib/platform/window_host.h"
#include "lib/updater/updater.h"

namespace velmo::shell {

inline constexpr char kUpdaterProgressEvent[] = "velmo:updater-progress";

void addUpdaterCommands(CommandBridge& bridge, WindowHost* host, std::shared_ptr<Updater> updater);

// The commands' state: the updates a check found, by handle ("rid"), and the
// archives downloaded for them but not installed yet.
class UpdaterSession : public std::enable_shared_from_this<UpdaterSession> {
 public:
  UpdaterSession(WindowHost* host, std::shared_ptr<Updater> updater);

  void check(const ReplyPtr& reply);
  // download and/or install, as the command asks. Refused while another
  // transfer runs.
  void transfer(const base::Json& args, const ReplyPtr& reply, bool download, bool install);

 private:
  // On the transfer's worker.
  void runTransfer(const ReplyPtr& reply, int id, const AvailableUpdate& update, bool download, bool install);
  base::OrderedJson remember(AvailableUpdate update);
  std::optional<AvailableUpdate> find(int id);
  void keepDownloaded(int id, std::string archive);
  bool takeDownloaded(int id, std::string& archive);
  void emit(int id, const base::OrderedJson& event);

  WindowHost* host_;
  std::shared_ptr<Updater> updater_;
  // Set by the handler that starts a transfer, cleared by its worker when it
  // replies (or by the handler when no worker could start).
  std::atomic<bool> busy_{false};
  // Held only to read or change the maps below, never across the network or
  // the disk.
  std::mutex mu_;
  int nextId_ = 1;                           // guarded by mu_
  std::map<int, AvailableUpdate> updates_;   // guarded by mu_
  std::map<int, std::string> downloaded_;    // guarded by mu_
};

}  // namespace velmo::shell
