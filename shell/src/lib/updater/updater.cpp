/*
 * Runs an update in three separate calls: check() yields an offer, download() turns that offer
 * into verified archive bytes, and install() swaps them in. The caller carries the results from
 * one call to the next. install() does not look at signatures itself, so it must be given only
 * what download() returned. close() ends all this through the shared context and a flag under the
 * install lock.
 */
#include "lib/updater/updater.h"

#include <chrono>
#include <utility>

#include "lib/updater/minisign.h"

namespace velmo::shell {

using base::Error;
using base::OrderedJson;
using base::Result;

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr size_t kDescriptionLimit = 1 << 20;
// The size_t operand matters: 2 << 30 is 2^31, one more than a 32-bit int can hold.
constexpr size_t kArchiveLimit = size_t{2} << 30;

base::HttpClientOptions clientOptions() {
  base::HttpClientOptions options;
  options.connectTimeout = std::chrono::seconds(15);
  options.responseHeaderTimeout = std::chrono::seconds(30);
  // A transfer that stops delivering bytes fails instead of hanging forever.
  options.stallTimeout = std::chrono::seconds(60);
  return options;
}

// Without `data` the event has no "data" key at all, rather than a null one.
OrderedJson progressEvent(const char* name, std::optional<OrderedJson> data = std::nullopt) {
  OrderedJson event = OrderedJson::object();
  event["event"] = name;
  if (data) event["data"] = std::move(*data);
  return event;
}

}  // namespace

Updater::Updater(UpdaterSettings settings)
    : settings_(std::move(settings)),
      http_(clientOptions()),
      lifetime_(base::Context::withCancel(base::Context::background())) {}

Result<std::optional<AvailableUpdate>> Updater::check() {
  // A child of lifetime_, so the request ends at the timeout or on close(), whichever comes first.
  auto ctx = base::Context::withTimeout(lifetime_, kCheckTimeout);
  base::HttpRequest request;
  request.url = fillUpdateEndpoint(settings_.endpoint, settings_.target);
  request.headers = {{"Accept", "application/json"}};
  auto response = http_.fetch(*ctx, request, kDescriptionLimit);
  if (!response) return Error::wrap("检查更新失败", response.error());
  const auto& [head, body] = *response;
  // Must come before the 2xx test, which 204 would pass, leaving an empty body to be read as a
  // description.
  if (head.status == 204) return std::optional<AvailableUpdate>();
  if (head.status < 200 || head.status > 299) {
    return Error("update endpoint did not respond with a successful status code");
  }
  return readUpdateDescription(body, settings_.target);
}

Result<std::string> Updater::download(const AvailableUpdate& update, const Progress& progress) {
  // Parsed first, so an unusable key fails before anything is transferred.
  auto publicKey = parseMinisignPublicKey(settings_.publicKey);
  if (!publicKey) return publicKey.error();

  const base::ContextPtr& ctx = lifetime_;
  base::HttpRequest request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  std::string archive;
  // The handlers can return only a bool, so the reason for a refusal is passed out here and read
  // after stream().
  std::optional<Error> refused;
  base::HttpHandlers handlers;
  handlers.onHead = [&](const base::HttpResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = Error("下载更新包失败：服务器返回 " + head.statusLine);
      return false;
    }
    OrderedJson data = OrderedJson::object();
    if (head.contentLength) data["contentLength"] = *head.contentLength;
    progress(progressEvent("Started", std::move(data)));
    return true;
  };
  handlers.onBody = [&](std::string_view piece) {
    // Tested before appending, so the buffer never grows past the limit, whatever length the
    // server announced or left out.
    if (archive.size() + piece.size() > kArchiveLimit) {
      refused = Error("更新包太大");
      return false;
    }
    archive.append(piece);
    OrderedJson data = OrderedJson::object();
    data["chunkLength"] = piece.size();
    progress(progressEvent("Progress", std::move(data)));
    return true;
  };
  auto head = http_.stream(*ctx, request, handlers);
  if (!head) return Error::wrap("下载更新包失败", head.error());
  if (refused) return *refused;
  // With 1000 bytes announced and 900 received this fails as incomplete; without an announced
  // length, the signature check has to catch a cut-off archive.
  if (head->contentLength && static_cast<int64_t>(archive.size()) != *head->contentLength) {
    return Error("下载更新包失败：文件不完整");
  }
  // Marks the end of the transfer only; the signature or release check below can still fail after
  // it.
  progress(progressEvent("Finished"));

  auto verified = verifyMinisign(*publicKey, update.signature, archive);
  if (!verified) return verified.error();
  if (auto release = checkSignedRelease(verified->trustedComment, update, settings_.target); !release) {
    return release.error();
  }
  return archive;
}

Result<void> Updater::install(std::string_view archive) {
  std::lock_guard lock(installMu_);
  // Read under the lock, so an install that was waiting while close() held it sees the flag and
  // does not start.
  if (closing_) return Error("程序正在退出，未安装更新");
  if (settings_.bundleDir.empty()) return Error("找不到程序所在的文件夹，无法安装更新");
  return installBundleArchive(archive, settings_.bundleDir, installSteps());
}

void Updater::recoverInterruptedInstall() {
  if (!settings_.bundleDir.empty()) recoverBundleInstall(settings_.bundleDir, installSteps());
}

void Updater::close() {
  // Cancelled before taking the lock; the other way round, downloads would run on for as long as
  // an install held it.
  lifetime_->cancel();
  std::lock_guard lock(installMu_);
  closing_ = true;
}

InstallSteps& Updater::installSteps() {
  return settings_.installSteps ? *settings_.installSteps : systemInstallSteps();
}

}  // namespace velmo::shell
