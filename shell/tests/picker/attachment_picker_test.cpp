#include "lib/picker/attachment_picker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::shell {
namespace {

using testing::TempDir;

class PickLocalAttachment : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_.file(name);
    EXPECT_TRUE(base::writeFileAtomic(path, content).ok());
    return path;
  }

  // A file of `size` bytes that takes no disk space.
  std::string sparse(const std::string& name, off_t size) {
    std::string path = dir_.file(name);
    std::ofstream(path).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  static base::Result<std::optional<PickedLocalFile>> pick(const std::string& path) {
    return pickLocalAttachmentBlocking([path] { return base::Result<std::optional<std::string>>(std::optional(path)); });
  }

  TempDir dir_;
};

TEST_F(PickLocalAttachment, ReadsTheChosenFile) {
  auto picked = pick(write("photo.JPEG", "\xff\xd8\xff"));
  ASSERT_TRUE(picked.ok()) << picked.error().message();
  ASSERT_TRUE(picked->has_value());
  EXPECT_EQ(base::encodeJson((*picked)->toJson()),
            R"({"name":"photo.JPEG","media_type":"image/jpeg","size":3,"data":"/9j/"})");

  auto empty = pick(write(".env", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->size, 0u);
  EXPECT_EQ((*empty)->data, "");
  EXPECT_EQ((*empty)->mediaType, "text/plain");
}

TEST_F(PickLocalAttachment, CancelAnswersNothingAndDialogErrorsPassThrough) {
  auto cancelled = pickLocalAttachmentBlocking([] { return base::Result<std::optional<std::string>>(std::nullopt); });
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());

  auto notLocal = pickLocalAttachmentBlocking(
      [] { return base::Result<std::optional<std::string>>(base::Error("所选项目不是本地文件")); });
  ASSERT_FALSE(notLocal.ok());
  EXPECT_EQ(notLocal.error().message(), "所选项目不是本地文件");
}

TEST_F(PickLocalAttachment, AcceptsExactlyTwentyMebibytes) {
  auto atLimit = pick(sparse("big.txt", 20971520));
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
  EXPECT_EQ((*atLimit)->size, 20971520u);

  auto over = pick(sparse("bigger.txt", 20971521));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "本地文件不能超过 20 MB");
  // Size is checked before the type.
  EXPECT_EQ(pick(sparse("bigger.zip", 20971521)).error().message(), "本地文件不能超过 20 MB");
}

// By the runtime's rule (base::attachmentTypeOfName), which would refuse to
// store any other name: Makefile is a whole name only, and a name that is an
// extension alone ("pdf") has none.
TEST_F(PickLocalAttachment, ReadsFilesKnownByExtensionOrWholeName) {
  struct Case {
    const char* name;
    const char* mediaType;
  } cases[] = {
      {"Report.PDF", "application/pdf"}, {"Makefile", "text/plain"},   {"Dockerfile", "text/plain"},
      {"app.dockerfile", "text/plain"},  {".gitignore", "text/plain"}, {"..env", "text/plain"},
      {"data.JSON", "application/json"}, {"photo.JPEG", "image/jpeg"},
  };
  for (const auto& c : cases) {
    auto picked = pick(write(c.name, "x"));
    ASSERT_TRUE(picked.ok()) << c.name << ": " << picked.error().message();
    EXPECT_EQ((*picked)->name, c.name);
    EXPECT_EQ((*picked)->mediaType, c.mediaType) << c.name;
  }
}

TEST_F(PickLocalAttachment, RefusesUnacceptedTypes) {
  for (const char* name : {"archive.zip", "README", "notes.", "archive.tar.GZ", "x.makefile", "pdf", "txt"}) {
    auto refused = pick(write(name, "x"));
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().message(), "暂不支持该文件格式；请选择图片、PDF、Office、文本或代码文件") << name;
  }
}

TEST_F(PickLocalAttachment, ReportsFilesThatCannotBeRead) {
  auto vanished = pick(dir_.file("gone.txt"));
  ASSERT_FALSE(vanished.ok());
  EXPECT_TRUE(vanished.error().message().starts_with("读取文件信息失败：")) << vanished.error().message();

  ASSERT_TRUE(base::ensureDir(dir_.file("folder.md")).ok());
  auto directory = pick(dir_.file("folder.md"));
  ASSERT_FALSE(directory.ok());
  EXPECT_TRUE(directory.error().message().starts_with("读取本地文件失败：")) << directory.error().message();

  if (::geteuid() != 0) {  // root reads anything
    std::string locked = write("locked.txt", "secret");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    EXPECT_TRUE(pick(locked).error().message().starts_with("读取本地文件失败："));
  }

  EXPECT_EQ(pick(write("\xff.txt", "x")).error().message(), "无法读取文件名");
}

// Only regular files are read: a device never ends (the picker used to read
// /dev/zero until memory ran out) and a FIFO without a writer blocks its
// reader forever. Each has an accepted name, as a link or a FIFO can.
TEST_F(PickLocalAttachment, RefusesDevicesFifosAndFolders) {
  const std::string kNotRegular = "读取本地文件失败：不是普通文件（文件夹、设备或管道不能作为附件）";
  ASSERT_EQ(::symlink("/dev/zero", dir_.file("notes.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/urandom", dir_.file("random.md").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir_.file("empty.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.file("pipe.txt").c_str(), 0600), 0);
  ASSERT_TRUE(base::ensureDir(dir_.file("folder.md")).ok());
  for (const char* name : {"notes.txt", "random.md", "empty.json", "pipe.txt", "folder.md"}) {
    auto refused = pick(dir_.file(name));
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().message(), kNotRegular) << name;
  }
}

// The size comes from what was read: a file's metadata may say 0 bytes (as
// for files under /proc) while it holds more.
TEST_F(PickLocalAttachment, ReadsPastTheSizeTheMetadataGives) {
  ASSERT_EQ(::symlink("/proc/self/status", dir_.file("status.txt").c_str()), 0);
  auto picked = pick(dir_.file("status.txt"));
  ASSERT_TRUE(picked.ok()) << picked.error().message();
  EXPECT_GT((*picked)->size, 0u);
  EXPECT_EQ((*picked)->data.size(), ((*picked)->size + 2) / 3 * 4);
}

}  // namespace
}  // namespace velmo::shell
