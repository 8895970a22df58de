/*
 * Turns the page's updater commands into background work and answers each call through its reply.
 * A check that finds an update stores it under a number, the rid, and sends that number to the
 * page, which names the update by it from then on. A transfer looks the update up, claims busy_
 * and then downloads, installs or does both on a worker. A download without an install leaves its
 * archive in the session, where a later install with the same rid picks it up.
 */
#include "lib/updater/updater_commands.h"

#include <string_view>
#include <utility>

namespace velmo::shell {

using base::Json;
using base::OrderedJson;

namespace {

constexpr std::string_view kWorkerFailed = "无法启动更新任务：";

}  // namespace

UpdaterSession::UpdaterSession(WindowHost* host, std::shared_ptr<Updater> updater)
    : host_(host), updater_(std::move(updater)) {}

void UpdaterSession::check(const ReplyPtr& reply) {
  runOnWorker(reply, kWorkerFailed, [self = shared_from_this(), reply] {
    auto found = self->updater_->check();
    if (!found) return reply->reject(found.error().message());
    // Having no update is a success answered with null; only a failed check rejects.
    if (!found->has_value()) return reply->resolve(nullptr);
    reply->resolve(self->remember(std::move(**found)));
  });
}

void UpdaterSession::transfer(const Json& args, const ReplyPtr& reply, bool download, bool install) {
  auto rid = args.find("rid");
  if (rid == args.end() || !rid->is_number_integer()) return reply->reject(argumentError("rid", "整数"));
  int id = rid->get<int>();
  std::optional<AvailableUpdate> update = find(id);
  if (!update) return reply->reject("没有这个待安装的更新，请重新检查更新");
  // Tested and set in one step, so two calls cannot both start a transfer. It comes after the
  // argument checks, whose early returns would otherwise leave busy_ set.
  if (busy_.exchange(true)) return reply->reject("更新正在下载或安装");
  auto self = shared_from_this();
  bool started = runOnWorker(reply, kWorkerFailed, [self, reply, id, update = std::move(*update), download, install] {
    self->runTransfer(reply, id, update, download, install);
  });
  if (!started) busy_ = false;
}

void UpdaterSession::runTransfer(const ReplyPtr& reply, int id, const AvailableUpdate& update, bool download,
                                 bool install) {
  auto done = [this, reply](const std::optional<std::string>& error) {
    // Cleared before the reply goes out, so a page that starts its next transfer on the answer is
    // not refused as busy.
    busy_ = false;
    error ? reply->reject(*error) : reply->resolve(nullptr);
  };
  // Filled by this call's download or from an earlier one; an install alone with no kept archive
  // ends in an error.
  std::string archive;
  if (download) {
    auto fetched = updater_->download(update, [this, id](const OrderedJson& event) { emit(id, event); });
    if (!fetched) return done(fetched.error().message());
    archive = std::move(*fetched);
  } else if (!takeDownloaded(id, archive)) {
    return done("请先下载这个更新");
  }
  if (!install) {
    keepDownloaded(id, std::move(archive));
    return done(std::nullopt);
  }
  auto installed = updater_->install(archive);
  done(installed ? std::nullopt : std::optional<std::string>(installed.error().message()));
}

// Gives each found update a new rid, even when the version is the same: the first gets 1, the next
// 2.
OrderedJson UpdaterSession::remember(AvailableUpdate update) {
  std::lock_guard lock(mu_);
  int id = nextId_++;
  OrderedJson out = OrderedJson::object();
  out["rid"] = id;
  out["currentVersion"] = update.currentVersion;
  out["version"] = update.version;
  out["date"] = update.date.empty() ? OrderedJson(nullptr) : OrderedJson(update.date);
  out["body"] = update.body;
  out["rawJson"] = update.rawJson;
  // Moved last, because the fields above are still read from update.
  updates_.emplace(id, std::move(update));
  return out;
}

// Returns a copy, so the worker can use its update without holding mu_.
std::optional<AvailableUpdate> UpdaterSession::find(int id) {
  std::lock_guard lock(mu_);
  auto found = updates_.find(id);
  return found == updates_.end() ? std::nullopt : std::optional(found->second);
}

void UpdaterSession::keepDownloaded(int id, std::string archive) {
  std::lock_guard lock(mu_);
  downloaded_[id] = std::move(archive);
}

// Moves the archive out of the map, so one kept download serves one install. When there is none
// for this id, archive stays untouched.
bool UpdaterSession::takeDownloaded(int id, std::string& archive) {
  std::lock_guard lock(mu_);
  auto found = downloaded_.find(id);
  if (found == downloaded_.end()) return false;
  archive = std::move(found->second);
  downloaded_.erase(found);
  return true;
}

void UpdaterSession::emit(int id, const OrderedJson& event) {
  OrderedJson detail = OrderedJson::object();
  detail["rid"] = id;
  for (auto it = event.begin(); it != event.end(); ++it) detail[it.key()] = it.value();
  host_->dispatchPageEvent(kUpdaterProgressEvent, base::encodeJson(detail));
}

void addUpdaterCommands(CommandBridge& bridge, WindowHost* host, std::shared_ptr<Updater> updater) {
  auto session = std::make_shared<UpdaterSession>(host, std::move(updater));
  bridge.add("check", [session](const Json&, const ReplyPtr& reply) { session->check(reply); });
  bridge.add("download_and_install", [session](const Json& args, const ReplyPtr& reply) {
    session->transfer(args, reply, true, true);
  });
  bridge.add("download", [session](const Json& args, const ReplyPtr& reply) {
    session->transfer(args, reply, true, false);
  });
  bridge.add("install", [session](const Json& args, const ReplyPtr& reply) {
    session->transfer(args, reply, false, true);
  });
}

}  // namespace velmo::shell
