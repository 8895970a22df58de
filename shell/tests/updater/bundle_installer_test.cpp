#include "lib/updater/bundle_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "archive_builder.h"
#include "base/files.h"
#include "lib/updater/bundle_archive.h"
#include "pausing_steps.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::buildArchive;
using testing::bundleEntries;
using testing::PausingSteps;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string readOrEmpty(const std::string& path) {
  auto content = base::readFile(path);
  return content ? *content : "";
}

// `dir` holds the bundle of `version` that bundleEntries lays out.
void expectBundle(const std::string& dir, const std::string& version) {
  EXPECT_EQ(readOrEmpty(dir + "/velmo"), "#!/bin/sh\necho Velmo " + version + "\n");
  EXPECT_EQ(readOrEmpty(dir + "/velmo-runtime"), "runtime " + version);
  EXPECT_EQ(readOrEmpty(dir + "/resources/engine/libggml.so"), "engine");
  EXPECT_TRUE(isCompleteBundle(dir));
}

class BundleInstallerTest : public ::testing::Test {
 protected:
  BundleInstallerTest() { layBundle(installed(), "0.1.1"); }

  static void layBundle(const std::string& dir, const std::string& version) {
    ASSERT_TRUE(base::ensureDir(dir, 0755).ok());
    ASSERT_TRUE(unpackBundleArchive(buildArchive(bundleEntries(version)), dir).ok());
  }

  std::string installed() const { return dir_.file("Velmo"); }
  std::string read(const std::string& name) const { return base::readFile(installed() + "/" + name).value(); }

  // Only the installed bundle is left beside it: no staging directories.
  void expectNothingBeside() const { EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"Velmo"}); }

  void expectOldBundle() const {
    EXPECT_EQ(read("velmo-runtime"), "runtime 0.1.1");
    expectNothingBeside();
  }

  ::velmo::testing::TempDir dir_;
};

TEST_F(BundleInstallerTest, ReplacesTheBundleWhole) {
  ASSERT_TRUE(base::writeFileAtomic(installed() + "/left-over", "old only").ok());
  auto installedResult = installBundleArchive(buildArchive(bundleEntries("0.1.2")), installed());
  ASSERT_TRUE(installedResult.ok()) << installedResult.error().message();
  EXPECT_EQ(read("velmo-runtime"), "runtime 0.1.2");
  EXPECT_EQ(read("resources/engine/libggml.so"), "engine");
  EXPECT_FALSE(base::pathExists(installed() + "/left-over"));
  struct stat program {};
  ASSERT_EQ(::stat((installed() + "/velmo").c_str(), &program), 0);
  EXPECT_TRUE(program.st_mode & S_IXUSR);
  expectNothingBeside();
}

TEST_F(BundleInstallerTest, RefusesHostileEntriesAndKeepsTheOldBundle) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    const char* error;
  } cases[] = {
      {"absolute path", {{"/tmp/velmo-evil", "x"}}, "更新包含有不安全的路径：/tmp/velmo-evil"},
      {"parent path", {{"../evil", "x"}}, "更新包含有不安全的路径：../evil"},
      {"inner parent path", {{"resources/../../evil", "x"}}, "更新包含有不安全的路径：resources/../../evil"},
      {"absolute link", {{"resources/passwd", "", AE_IFLNK, 0777, "/etc/passwd"}},
       "更新包含有不安全的路径：resources/passwd"},
      {"escaping link", {{"resources/up", "", AE_IFLNK, 0777, "../../outside"}}, "更新包含有不安全的路径：resources/up"},
      // Read as text, `d/e/../evil` is `d/evil`; on disk `d/e` is the bundle
      // itself, so it is the bundle's sibling.
      {"link through a link",
       {{"d", "", AE_IFDIR, 0755}, {"d/e", "", AE_IFLNK, 0777, ".."}, {"f", "", AE_IFLNK, 0777, "d/e/../evil"}},
       "更新包含有不安全的路径：d/e"},
      {"empty link", {{"resources/none", "", AE_IFLNK, 0777, ""}}, "更新包含有不安全的路径：resources/none"},
      {"escaping hard link", {{"resources/hard", "", AE_IFREG, 0644, "", "../outside"}},
       "更新包含有不安全的路径：resources/hard"},
      {"fifo", {{"resources/pipe", "", AE_IFIFO}}, "更新包含有不支持的文件类型：resources/pipe"},
      {"device", {{"resources/disk", "", AE_IFBLK}}, "更新包含有不支持的文件类型：resources/disk"},
  };
  for (const auto& c : cases) {
    auto entries = bundleEntries("0.1.2");
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto result = installBundleArchive(buildArchive(entries), installed());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    expectOldBundle();
  }
  EXPECT_FALSE(base::pathExists(dir_.file("evil")));
  EXPECT_FALSE(base::pathExists("/tmp/velmo-evil"));
}

TEST_F(BundleInstallerTest, KeepsModesWithin0755WithoutSetIdBits) {
  auto entries = bundleEntries("0.1.2");
  entries[0].mode = 04755;  // velmo, set-user-ID
  entries.push_back({"open-to-all", "x", AE_IFREG, 0777});
  entries.push_back({"group-tool", "x", AE_IFREG, 02775});
  entries.push_back({"shared", "", AE_IFDIR, 01777});
  entries.push_back({"notes.txt", "x", AE_IFREG, 0664});
  auto result = installBundleArchive(buildArchive(entries), installed());
  ASSERT_TRUE(result.ok()) << result.error().message();
  for (auto [name, mode] : {std::pair{"velmo", 0755}, {"open-to-all", 0755}, {"group-tool", 0755}, {"shared", 0755},
                            {"notes.txt", 0644}}) {
    struct stat info {};
    ASSERT_EQ(::stat((installed() + "/" + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode)) << name;
  }
}

TEST_F(BundleInstallerTest, RefusesDamagedOrIncompleteArchives) {
  std::string archive = buildArchive(bundleEntries("0.1.2"));
  for (const std::string& damaged : {archive.substr(0, archive.size() / 2), std::string("not an archive"),
                                     buildArchive({{"readme.txt", "no program"}})}) {
    auto result = installBundleArchive(damaged, installed());
    ASSERT_FALSE(result.ok()) << damaged.size() << " of " << archive.size();
    expectOldBundle();
  }
  EXPECT_EQ(installBundleArchive(buildArchive({{"velmo", "not executable", AE_IFREG, 0644}}), installed())
                .error()
                .message(),
            "更新包里没有 velmo 程序");
}

// A disk that fills up while unpacking: writes past a file-size limit fail
// the way they fail on a full disk.
TEST_F(BundleInstallerTest, AFullDiskLeavesTheOldBundle) {
  auto entries = bundleEntries("0.1.2");
  entries.push_back({"resources/engine/model.bin", std::string(256 * 1024, 'x')});
  std::string archive = buildArchive(entries);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = installBundleArchive(archive, installed());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message().starts_with("写入更新文件失败")) << result.error().message();
  expectOldBundle();
}

// The real steps, except that the file system cannot exchange two folders
// (as on NFS or eCryptfs) and chosen renames fail.
class FallbackSteps : public InstallSteps {
 public:
  int exchange(const std::string&, const std::string&) override { return EINVAL; }
  int rename(const std::string& from, const std::string& to) override {
    return renames_++ >= failFrom_ ? EIO : InstallSteps::rename(from, to);
  }
  int failFrom_ = 1000;  // the first rename that fails

 private:
  int renames_ = 0;
};

TEST_F(BundleInstallerTest, WithoutExchangeTheOldBundleIsReplacedByTwoRenames) {
  FallbackSteps steps;
  auto result = installBundleArchive(buildArchive(bundleEntries("0.1.2")), installed(), steps);
  ASSERT_TRUE(result.ok()) << result.error().message();
  expectBundle(installed(), "0.1.2");
  expectNothingBeside();
}

// Parking the old bundle worked, moving the new one in did not, and neither
// did putting the old one back: the parked copy is the only one left and
// must survive for the next start to restore.
TEST_F(BundleInstallerTest, AFailedRollbackKeepsTheParkedBundleForTheNextStart) {
  FallbackSteps steps;
  steps.failFrom_ = 1;
  auto result = installBundleArchive(buildArchive(bundleEntries("0.1.2")), installed(), steps);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Failed to move the new app into place: 磁盘读写错误");
  EXPECT_FALSE(base::pathExists(installed()));

  recoverBundleInstall(installed());
  expectBundle(installed(), "0.1.1");
  expectNothingBeside();
}

TEST_F(BundleInstallerTest, AFailedMoveWithRollbackLeavesTheOldBundle) {
  FallbackSteps steps;
  steps.failFrom_ = 0;  // parking the old bundle fails
  EXPECT_FALSE(installBundleArchive(buildArchive(bundleEntries("0.1.2")), installed(), steps).ok());
  expectOldBundle();
}

// Real steps that end the process before step number `crashAt`, as a crash
// or a power cut would: nothing after it runs, no clean-up. Removing a tree
// counts as two steps, so that a crash can also leave one half removed.
class CrashingSteps : public InstallSteps {
 public:
  static constexpr int kCrashed = 42;

  CrashingSteps(int crashAt, bool canExchange) : crashAt_(crashAt), canExchange_(canExchange) {}

  int exchange(const std::string& a, const std::string& b) override {
    step();
    return canExchange_ ? InstallSteps::exchange(a, b) : EINVAL;
  }
  int rename(const std::string& from, const std::string& to) override {
    step();
    return InstallSteps::rename(from, to);
  }
  int syncTree(const std::string& dir) override {
    step();
    return InstallSteps::syncTree(dir);
  }
  int syncDirectory(const std::string& dir) override {
    step();
    return InstallSteps::syncDirectory(dir);
  }
  void removeTree(const std::string& path) override {
    step();
    std::error_code ignored;
    fs::remove(path + "/velmo", ignored);
    step();
    InstallSteps::removeTree(path);
  }

 private:
  void step() {
    if (steps_++ == crashAt_) ::_exit(kCrashed);
  }

  int crashAt_;
  bool canExchange_;
  int steps_ = 0;
};

// Every step of an install, with and without an exchanging rename, is cut
// by a crash in a child process; after the next start's recovery the install
// path holds one whole bundle, old or new, and nothing else is left.
TEST_F(BundleInstallerTest, ACrashAtAnyStepIsRecoveredAtTheNextStart) {
  const std::string archive = buildArchive(bundleEntries("0.1.2"));
  for (bool canExchange : {true, false}) {
    bool sawNothingInstalled = false;
    for (int crashAt = 0;; ++crashAt) {
      SCOPED_TRACE((canExchange ? "exchange, crash at step " : "two renames, crash at step ") +
                   std::to_string(crashAt));
      ::velmo::testing::TempDir root;
      const std::string bundle = root.file("Velmo");
      layBundle(bundle, "0.1.1");
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        CrashingSteps steps(crashAt, canExchange);
        ::_exit(installBundleArchive(archive, bundle, steps).ok() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) {  // no step left to crash at
        expectBundle(bundle, "0.1.2");
        EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"Velmo"});
        EXPECT_GT(crashAt, 4);
        break;
      }
      ASSERT_EQ(WEXITSTATUS(status), CrashingSteps::kCrashed);
      sawNothingInstalled |= !base::pathExists(bundle);

      recoverBundleInstall(bundle);
      std::string version = readOrEmpty(bundle + "/velmo-runtime");
      ASSERT_TRUE(version == "runtime 0.1.1" || version == "runtime 0.1.2") << version;
      expectBundle(bundle, version.substr(std::string("runtime ").size()));
      EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"Velmo"});
    }
    // Between the two renames there is no bundle at the install path.
    EXPECT_EQ(sawNothingInstalled, !canExchange);
  }
}

TEST_F(BundleInstallerTest, RecoveryRemovesLeftoversOnlyBesideACompleteBundle) {
  const std::string parked = dir_.file(".Velmo.update-AbC123.old");
  const std::string staging = dir_.file(".Velmo.update-AbC123");
  layBundle(parked, "0.1.0");
  layBundle(staging, "0.1.2");
  ASSERT_TRUE(base::ensureDir(dir_.file("Other"), 0755).ok());
  ASSERT_TRUE(base::ensureDir(dir_.file(".Velmo.updater"), 0755).ok());

  // The install path holds no program: every copy stays.
  fs::remove(installed() + "/velmo");
  recoverBundleInstall(installed());
  EXPECT_EQ(namesIn(dir_.path()),
            (std::vector<std::string>{".Velmo.update-AbC123", ".Velmo.update-AbC123.old", ".Velmo.updater", "Other",
                                      "Velmo"}));

  // A complete bundle: the leftovers go, other folders stay.
  ASSERT_TRUE(base::writeFileAtomic(installed() + "/velmo", "#!/bin/sh\necho Velmo 0.1.1\n", 0755).ok());
  recoverBundleInstall(installed());
  EXPECT_EQ(namesIn(dir_.path()), (std::vector<std::string>{".Velmo.updater", "Other", "Velmo"}));
  expectBundle(installed(), "0.1.1");
}

TEST_F(BundleInstallerTest, RecoveryPutsACompleteParkedBundleBack) {
  fs::remove_all(installed());
  const std::string incomplete = dir_.file(".Velmo.update-AAAAAA.old");
  ASSERT_TRUE(base::ensureDir(incomplete, 0755).ok());  // parked, but no program in it
  layBundle(dir_.file(".Velmo.update-BBBBBB.old"), "0.1.1");
  layBundle(dir_.file(".Velmo.update-BBBBBB"), "0.1.2");  // the unfinished new one

  recoverBundleInstall(installed());
  expectBundle(installed(), "0.1.1");
  expectNothingBeside();
}

// A second instance starting while the first installs must not take the
// install's staging folder for a leftover.
TEST_F(BundleInstallerTest, RecoveryLeavesAnInstallInProgressAlone) {
  PausingSteps steps;
  auto installing = std::async(std::launch::async, [&] {
    return installBundleArchive(buildArchive(bundleEntries("0.1.2")), installed(), steps);
  });
  steps.reached.get_future().wait();
  std::vector<std::string> during = namesIn(dir_.path());
  recoverBundleInstall(installed());
  EXPECT_EQ(namesIn(dir_.path()), during);
  EXPECT_EQ(during.size(), 2u);
  steps.release.set_value();
  auto result = installing.get();
  ASSERT_TRUE(result.ok()) << result.error().message();
  expectBundle(installed(), "0.1.2");
  expectNothingBeside();
}

}  // namespace
}  // namespace velmo::shell
