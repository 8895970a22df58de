/*
 * Exercises the settings store through real files, with a new temporary directory for every test
 * and for every row of the load table. A store is created on a path and loads what it finds there;
 * the tests then compare its values in memory with the exact bytes on disk. Unusable content falls
 * back to defaults, while a path that cannot be read as a file is an error. After a set that is
 * refused or fails, the values in memory and the file must be as they were before.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::settings {
namespace {

using testing::TempDir;

TEST(SettingsStore, LoadsOnlyUsableFilesAndNeverRewritesThemAtStart) {
  using engine::DevicePreference;
  struct Case {
    const char* content;
    int expected;
    // Rows that leave this out expect Automatic. That includes "gpu" and true: an unusable device
    // falls back on its own and does not cost the row its valid size of 8192.
    DevicePreference device = DevicePreference::Automatic;
  };
  const Case cases[] = {
      {"{\"context_length\":8192}", 8192},
      {"{\"context_length\":65536,\"other\":[1,2]}", 65536},
      {"{\"context_length\":4096}", kDefaultContextLength},
      {"{\"context_length\":\"16384\"}", kDefaultContextLength},
      {"{\"context_length\":16384.5}", kDefaultContextLength},
      {"{\"context_length\":", kDefaultContextLength},
      {"[16384]", kDefaultContextLength},
      {"", kDefaultContextLength},
      {"{}", kDefaultContextLength},
      // The device preference is read apart from the size.
      {"{\"context_length\":8192,\"device\":\"cpu\"}", 8192, DevicePreference::CpuOnly},
      {"{\"context_length\":8192,\"device\":\"auto\"}", 8192},
      {"{\"context_length\":4096,\"device\":\"cpu\"}", kDefaultContextLength, DevicePreference::CpuOnly},
      {"{\"context_length\":8192,\"device\":\"gpu\"}", 8192},
      {"{\"context_length\":8192,\"device\":true}", 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A new directory per row keeps one row's file from being loaded by the next.
    TempDir dir;
    ASSERT_TRUE(base::writeFileAtomic(dir.file("settings.json"), c.content).ok());
    auto store = newSettingsStore(dir.file("settings.json"));
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->get(), c.expected);
    EXPECT_EQ((*store)->devicePreference(), c.device);
    // Comparing bytes catches a store that tidies the file while loading, for example by dropping
    // the unknown "other" key or replacing the refused 4096.
    EXPECT_EQ(*base::readFile(dir.file("settings.json")), c.content);
  }
}

TEST(SettingsStore, ASizeChangeKeepsTheDevicePreference) {
  TempDir dir;
  auto store = newSettingsStore(dir.file("settings.json"));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->set(16384, engine::DevicePreference::CpuOnly).ok());
  // Leaving out the device must mean "keep it", not Automatic. CpuOnly is set first because
  // Automatic is also the default and would hide a lost value.
  ASSERT_TRUE((*store)->set(8192).ok());
  EXPECT_EQ((*store)->devicePreference(), engine::DevicePreference::CpuOnly);
  EXPECT_EQ(*base::readFile(dir.file("settings.json")), "{\"context_length\":8192,\"device\":\"cpu\"}");
  // A refused size changes neither value.
  EXPECT_FALSE((*store)->set(4096, engine::DevicePreference::Automatic).ok());
  EXPECT_EQ((*store)->devicePreference(), engine::DevicePreference::CpuOnly);
}

TEST(SettingsStore, AMissingFileMeansTheDefaultAndNoFile) {
  TempDir dir;
  auto store = newSettingsStore(dir.file("settings.json"));
  ASSERT_TRUE(store.ok());
  // The literal pins the default itself; comparing with kDefaultContextLength would still pass if
  // that constant changed.
  EXPECT_EQ((*store)->get(), 32768);
  EXPECT_FALSE(base::pathExists(dir.file("settings.json")));
}

TEST(SettingsStore, AnUnreadableFileIsAnError) {
  TempDir dir;
  // A directory in the file's place fails to read even for root, whom permission bits would not
  // stop.
  ASSERT_EQ(::mkdir(dir.file("settings.json").c_str(), 0700), 0);
  EXPECT_FALSE(newSettingsStore(dir.file("settings.json")).ok());
}

TEST(SettingsStore, SetWritesTheCompactFilePrivately) {
  TempDir dir;
  std::string path = dir.file("nested/settings.json");  // the directory is created
  auto store = newSettingsStore(path);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->set(16384).ok());
  EXPECT_EQ((*store)->get(), 16384);
  // No device was ever given, so the file holds the size alone, without a "device" key.
  EXPECT_EQ(*base::readFile(path), "{\"context_length\":16384}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same ".tmp" name is what the failed-save test blocks, so both tests must follow if the
  // store's temporary name changes.
  EXPECT_FALSE(base::pathExists(path + ".tmp"));

  // A second store has only the file to go by, so this shows that the value was saved and not just
  // remembered.
  auto reloaded = newSettingsStore(path);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ((*reloaded)->get(), 16384);
}

TEST(SettingsStore, RefusesSizesOutsideTheSetWithoutTouchingAnything) {
  TempDir dir;
  auto store = newSettingsStore(dir.file("settings.json"));
  ASSERT_TRUE(store.ok());
  // 12000 lies between the accepted 8192 and 16384, so a plain range check would let it through;
  // 131072 is twice the accepted 65536.
  for (int size : {0, -1, 4096, 12000, 131072}) {
    auto result = (*store)->set(size);
    ASSERT_FALSE(result.ok()) << size;
    EXPECT_TRUE(result.error().is(base::ErrorKind::InvalidArgument));
  }
  EXPECT_EQ((*store)->get(), 32768);
  EXPECT_FALSE(base::pathExists(dir.file("settings.json")));
}

TEST(SettingsStore, AFailedSaveKeepsTheOldValueAndFile) {
  TempDir dir;
  auto store = newSettingsStore(dir.file("settings.json"));
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->set(8192).ok());
  // A directory where the temporary file must go makes the write fail.
  ASSERT_EQ(::mkdir(dir.file("settings.json.tmp").c_str(), 0700), 0);
  // 65536 is an accepted size, as the load table shows, so this failure comes from the write and
  // not from the size check.
  EXPECT_FALSE((*store)->set(65536).ok());
  EXPECT_EQ((*store)->get(), 8192);
  EXPECT_EQ(*base::readFile(dir.file("settings.json")), "{\"context_length\":8192}");
}

}  // namespace
}  // namespace velmo::settings
