/*
 * Checks that installing an update either replaces the whole bundle or leaves the old one as it
 * was. Each test starts from an unpacked 0.1.1 bundle in a temporary directory and installs an
 * archive built in memory, sound or broken. Afterwards it reads the runtime file to see which
 * version is there, and lists the parent directory to see that no staging directory stayed behind.
 */
#include "lib/updater/bundle_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive_builder.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::buildArchive;
using testing::bundleEntries;

class BundleInstallerTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the function they stand in, which a
  // constructor does not allow.
  BundleInstallerTest() {
    std::string archive = buildArchive(bundleEntries("0.1.1"));
    EXPECT_TRUE(base::ensureDir(installed(), 0755).ok());
    EXPECT_TRUE(unpackBundleArchive(archive, installed()).ok());
  }

  std::string installed() const { return dir_.file("Velmo"); }
  std::string read(const std::string& name) const { return base::readFile(installed() + "/" + name).value(); }

  // Only the installed bundle is left beside it: no staging directories.
  void expectNothingBeside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    // Compares the complete listing, so anything extra beside the bundle fails, whatever its name.
    EXPECT_EQ(names, std::vector<std::string>{"Velmo"});
  }

  // The check after every refused install: the old version is still readable and nothing was left
  // next to it.
  void expectOldBundle() const {
    EXPECT_EQ(read("velmo-runtime"), "runtime 0.1.1");
    expectNothingBeside();
  }

  ::velmo::testing::TempDir dir_;
};

TEST_F(BundleInstallerTest, ReplacesTheBundleWhole) {
  // A file that no archive contains. Unpacking over the old directory would keep it, so its
  // absence later proves that the bundle was swapped and not merged.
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
  // Paths count from where they are used. The link resources/up starts in resources, so
  // "../../outside" climbs one level above the bundle; a hard link's target counts from the
  // archive's root, so a single "../" is enough to leave it. The error names the entry, not the
  // link's target.
  struct Case {
    const char* name;
    ArchiveEntry entry;
    const char* error;
  } cases[] = {
      {"absolute path", {"/tmp/velmo-evil", "x"}, "更新包含有不安全的路径：/tmp/velmo-evil"},
      {"parent path", {"../evil", "x"}, "更新包含有不安全的路径：../evil"},
      {"inner parent path", {"resources/../../evil", "x"}, "更新包含有不安全的路径：resources/../../evil"},
      {"absolute link", {"resources/passwd", "", AE_IFLNK, 0777, "/etc/passwd"}, "更新包含有不安全的路径：resources/passwd"},
      {"escaping link", {"resources/up", "", AE_IFLNK, 0777, "../../outside"}, "更新包含有不安全的路径：resources/up"},
      {"escaping hard link", {"resources/hard", "", AE_IFREG, 0644, "", "../outside"}, "更新包含有不安全的路径：resources/hard"},
      {"fifo", {"resources/pipe", "", AE_IFIFO}, "更新包含有不支持的文件类型：resources/pipe"},
      {"device", {"resources/disk", "", AE_IFBLK}, "更新包含有不支持的文件类型：resources/disk"},
  };
  for (const auto& c : cases) {
    auto entries = bundleEntries("0.1.2");
    // The bad entry comes last, after a complete good bundle, so an installer that unpacks as it
    // reads has files to clean up when it refuses.
    entries.push_back(c.entry);
    auto result = installBundleArchive(buildArchive(entries), installed());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    expectOldBundle();
  }
  // This is where "../evil" would land from the bundle or from a staging directory beside it.
  EXPECT_FALSE(base::pathExists(dir_.file("evil")));
  EXPECT_FALSE(base::pathExists("/tmp/velmo-evil"));
}

TEST_F(BundleInstallerTest, RefusesDamagedOrIncompleteArchives) {
  std::string archive = buildArchive(bundleEntries("0.1.2"));
  // Half an archive, text that is no archive, and a readable archive that lacks the program.
  for (const std::string& damaged : {archive.substr(0, archive.size() / 2), std::string("not an archive"),
                                     buildArchive({{"readme.txt", "no program"}})}) {
    auto result = installBundleArchive(damaged, installed());
    ASSERT_FALSE(result.ok()) << damaged.size() << " of " << archive.size();
    expectOldBundle();
  }
  // The name alone is not enough: a velmo file with mode 0644 has no execute bit and counts as
  // missing.
  EXPECT_EQ(installBundleArchive(buildArchive({{"velmo", "not executable", AE_IFREG, 0644}}), installed())
                .error()
                .message(),
            "更新包里没有 velmo 程序");
}

// A disk that fills up while unpacking: writes past a file-size limit fail
// the way they fail on a full disk.
TEST_F(BundleInstallerTest, AFullDiskLeavesTheOldBundle) {
  auto entries = bundleEntries("0.1.2");
  // At 256 KiB this file is four times the limit set below, so writing it must fail partway.
  entries.push_back({"resources/engine/model.bin", std::string(256 * 1024, 'x')});
  std::string archive = buildArchive(entries);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the
  // installer can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops. The hard limit stays, so the process may raise the soft one again,
  // which happens before any assertion can leave the test.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = installBundleArchive(archive, installed());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message().starts_with("写入更新文件失败")) << result.error().message();
  expectOldBundle();
}

}  // namespace
}  // namespace velmo::shell
