#include "lib/updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "base/files.h"
#include "lib/updater/bundle_archive.h"
#include "pausing_steps.h"
#include "signing_keys.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::buildArchive;
using testing::bundleEntries;
using testing::PausingSteps;
using testing::SigningKey;

// An app at 0.1.2 and the update service test double, serving the archive
// of whatever release the test signs.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : key_(dir_.path(), "release") {
    EXPECT_TRUE(base::ensureDir(dir_.file("files")).ok());
    EXPECT_TRUE(base::ensureDir(bundle(), 0755).ok());
    EXPECT_TRUE(unpackBundleArchive(buildArchive(bundleEntries("0.1.2")), bundle()).ok());
    EXPECT_TRUE(base::writeFileAtomic(archivePath(), buildArchive(bundleEntries("0.1.1"))).ok());
  }

  void SetUp() override {
    server_ = std::make_unique<::velmo::testing::ChildProcess>(std::vector<std::string>{
        VELMO_TOOLS_DIR "/update-server/update_server.py", "--root", dir_.file("files")});
    for (int i = 0; i < 500 && serverUrl_.empty(); ++i) {
      std::string out = server_->output();
      if (size_t at = out.find("listening on "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        serverUrl_ = "http://127.0.0.1:" + out.substr(at + 13, out.find('\n', at) - at - 13);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_FALSE(serverUrl_.empty()) << server_->errors();
  }

  std::string bundle() const { return dir_.file("Velmo"); }
  std::string archivePath() const { return dir_.file("files/Velmo.tar.gz"); }

  UpdaterSettings settings() const {
    UpdaterSettings settings;
    settings.endpoint = serverUrl_ + "/api/v1/velmo/updater?target={{target}}-{{arch}}&current_version={{current_version}}";
    settings.publicKey = key_.publicKey();
    settings.target = {"linux", "x86_64", "0.1.2"};
    settings.bundleDir = bundle();
    return settings;
  }

  // The service offers `version`, with the archive signed under `comment`,
  // and sends the archive as `file` says ("ok", "slow", "truncated").
  void offer(const std::string& version, const std::string& comment, const std::string& file = "ok") {
    base::Json description{{"version", version},
                           {"notes", ""},
                           {"url", "{{base}}/files/Velmo.tar.gz"},
                           {"signature", key_.sign(archivePath(), false, comment)}};
    base::HttpClient client;
    base::HttpRequest request;
    request.method = "POST";
    request.url = serverUrl_ + "/_control";
    request.body = base::Json{{"check", "ok"}, {"file", file}, {"description", description}}.dump();
    auto response = client.fetch(*base::Context::background(), request, 1 << 16);
    ASSERT_TRUE(response.ok() && response->first.status == 200);
  }

  ::velmo::testing::TempDir dir_;
  SigningKey key_;
  std::unique_ptr<::velmo::testing::ChildProcess> server_;
  std::string serverUrl_;
};

// The reported replay: an app at 0.1.2 offered "0.1.3" whose archive is the
// genuine, signed 0.1.1 release.
TEST_F(UpdaterTest, DownloadsOnlyAnArchiveSignedAsTheOfferedReleaseForThisPlatform) {
  struct Case {
    const char* comment;
    const char* error;  // "" when accepted
  } cases[] = {
      {"Velmo 0.1.3 linux-x86_64", ""},
      {"Velmo 0.1.1 linux-x86_64",
       "更新包签名中的版本与更新描述不符，已拒绝安装（签名：Velmo 0.1.1 linux-x86_64；描述：Velmo 0.1.3 linux-x86_64）"},
      {"Velmo 0.1.3 darwin-x86_64",
       "更新包签名中的版本与更新描述不符，已拒绝安装（签名：Velmo 0.1.3 darwin-x86_64；描述：Velmo 0.1.3 linux-x86_64）"},
  };
  Updater updater(settings());
  for (const auto& c : cases) {
    offer("0.1.3", c.comment);
    auto update = updater.check();
    ASSERT_TRUE(update.ok() && update->has_value()) << c.comment;
    auto archive = updater.download(**update, [](const base::OrderedJson&) {});
    if (*c.error == '\0') {
      ASSERT_TRUE(archive.ok()) << archive.error().message();
      EXPECT_EQ(*archive, base::readFile(archivePath()).value());
    } else {
      ASSERT_FALSE(archive.ok()) << c.comment;
      EXPECT_EQ(archive.error().message(), c.error);
    }
  }
}

// The window closes while an update is being put in place: the app's exit
// waits for the install to end, so the bundle is never left half swapped,
// and installs after that are refused.
TEST_F(UpdaterTest, CloseWaitsForTheInstallInProgress) {
  auto steps = std::make_shared<PausingSteps>();
  UpdaterSettings withSteps = settings();
  withSteps.installSteps = steps;
  Updater updater(withSteps);
  const std::string next = buildArchive(bundleEntries("0.1.3"));

  auto installing = std::async(std::launch::async, [&] { return updater.install(next); });
  steps->reached.get_future().wait();
  auto finishing = std::async(std::launch::async, [&] {
    updater.close();
    return base::readFile(bundle() + "/velmo-runtime").value();  // what the app leaves behind
  });
  // A moment in which an exit that does not wait would be gone.
  (void)finishing.wait_for(300ms);
  steps->release.set_value();
  EXPECT_TRUE(installing.get().ok());
  EXPECT_EQ(finishing.get(), "runtime 0.1.3");

  auto refused = updater.install(buildArchive(bundleEntries("0.1.4")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "程序正在退出，未安装更新");
  EXPECT_EQ(base::readFile(bundle() + "/velmo-runtime").value(), "runtime 0.1.3");
}

// The app's exit ends a download in progress instead of leaving it to run
// on: the transfer fails as cancelled.
TEST_F(UpdaterTest, CloseEndsADownloadInProgress) {
  // Random bytes do not compress, so the slow service takes seconds to send
  // the archive (64 KiB every 20 ms).
  std::vector<ArchiveEntry> entries = bundleEntries("0.1.3");
  std::mt19937 random(7);
  std::string noise(8 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  entries.push_back({"resources/noise", noise, AE_IFREG, 0644});
  ASSERT_TRUE(base::writeFileAtomic(archivePath(), buildArchive(entries)).ok());
  offer("0.1.3", "Velmo 0.1.3 linux-x86_64", "slow");

  Updater updater(settings());
  auto update = updater.check();
  ASSERT_TRUE(update.ok() && update->has_value());
  std::promise<void> receiving;
  std::atomic<bool> told{false};
  auto downloading = std::async(std::launch::async, [&] {
    return updater.download(**update, [&](const base::OrderedJson& event) {
      if (event["event"] == "Progress" && !told.exchange(true)) receiving.set_value();
    });
  });
  receiving.get_future().wait();
  updater.close();
  auto archive = downloading.get();
  ASSERT_FALSE(archive.ok()) << "the whole archive arrived";
  EXPECT_TRUE(archive.error().is(base::ErrorKind::Canceled)) << archive.error().message();
}

}  // namespace
}  // namespace velmo::shell
