/*
 * Checks that preparing the data directory leaves it with mode 0700, whatever was there before,
 * and fails when a file occupies the path.
 */
#include "lib/identity/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

// Permission bits without the file type. A failed stat gives 0, which cannot pass for the expected
// 0700.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(AppDataDir, IsMadePrivateWhetherNewOrLeftOpenBefore) {
  struct Case {
    const char* name;
    int existingMode;  // -1: missing
  } cases[] = {{"missing", -1}, {"open", 0755}, {"group", 0770}, {"private", 0700}};
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the missing case the parent folder is absent too, so the call must create both levels.
    std::string path = dir.file(c.name) + "/app.velmo.desktop";
    if (c.existingMode >= 0) {
      ASSERT_TRUE(base::ensureDir(path).ok());
      // Set with chmod, because the umask does not affect it.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    ASSERT_TRUE(prepareAppDataDir(path).ok());
    EXPECT_EQ(modeOf(path), 0700u);
  }
}

TEST(AppDataDir, AFileInTheWayIsAnError) {
  testing::TempDir dir;
  ASSERT_TRUE(base::writeFileAtomic(dir.file("taken"), "x").ok());
  EXPECT_FALSE(prepareAppDataDir(dir.file("taken")).ok());
}

}  // namespace
}  // namespace velmo::shell
