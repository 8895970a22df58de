/*
 * Runs the attachment functions against a fresh temporary home directory in tests that touch the
 * disk, and as plain calls on strings in the path tests. Uploads go in as base64, come back as an
 * Attachment whose path is relative to home, and are then read from disk to compare bytes and
 * permissions. Refusals are judged by two things: the error, and whether a file is left under
 * home. The batch test splits the work in two steps, planUpload and then writeUploads, and
 * compares its error with that of a single saveAttachment.
 */
#include "chats/attachments.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::chats {
namespace {

using testing::TempDir;

// Default chat of save(); a plain path segment, so tests that are not about the chat id can leave
// it out.
constexpr char kChatId[] = "0123456789abcdef01234567";

std::string b64(const std::string& bytes) {
  std::string out;
  base::appendBase64(out, bytes);
  return out;
}

// Takes raw bytes and encodes them itself, so it can never send broken base64; a test that needs
// that calls saveAttachment directly.
base::Result<Attachment> save(const std::string& home, std::string name, std::string mediaType,
                              const std::string& bytes, const std::string& chatId = kChatId) {
  std::string data = b64(bytes);
  return saveAttachment(home, chatId, name, mediaType, data);
}

// With the error_code overload a missing directory yields an empty list instead of an exception.
// Directories are not listed, so an empty chat directory does not count as a file left behind.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  }
  return out;
}

TEST(Attachments, PlainPathSegments) {
  for (const char* good : {"0123456789abcdef01234567", "a", "a.b", "..."}) {
    EXPECT_TRUE(isPlainPathSegment(good)) << good;
  }
  // The length 3 keeps the NUL inside the string; without it the string would end at "a", which is
  // one of the good names above.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(isPlainPathSegment(bad)) << bad;
    EXPECT_FALSE(chatAttachmentDir("/home", bad).has_value());
  }
  EXPECT_EQ(*chatAttachmentDir("/home", "abc"), "/home/attachments/abc");
}

// Trailing slashes go first, then all up to the last slash, then the white space around what
// remains: "dir/ " leaves " " and so ends as "". A backslash does not separate, so a Windows path
// stays whole.
TEST(Attachments, UploadBaseName) {
  struct Case {
    const char* given;
    const char* name;
  } cases[] = {
      {"report.pdf", "report.pdf"}, {"dir/sub/report.pdf", "report.pdf"}, {"dir/report.pdf///", "report.pdf"},
      {"  a b.txt\u3000", "a b.txt"}, {"", "."},  {"/", "/"},  {"dir/ ", ""},
      {"C:\\x\\y.txt", "C:\\x\\y.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(uploadBaseName(c.given), c.name) << c.given;
}

TEST(Attachments, StoresImagesUnderTheChatWithTheExtensionOfTheirType) {
  TempDir home;
  // The name says JPG and the type says PNG, to show below that the stored extension follows the
  // type. The data is 9 bytes: \x89 and the 8 characters of "PNG data".
  auto saved = save(home.path(), "photo.JPG", "image/png", "\x89PNG data");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->name, "photo.JPG");
  EXPECT_EQ(saved->mediaType, "image/png");
  EXPECT_EQ(saved->kind, "image");
  EXPECT_EQ(saved->size, 9);
  // rfind with start 0 can match only at the beginning, which makes it a prefix test.
  EXPECT_EQ(saved->path.rfind(std::string("attachments/") + kChatId + "/", 0), 0u);
  EXPECT_EQ(saved->path.substr(saved->path.size() - 4), ".png");
  EXPECT_EQ(*base::readFile(base::joinPath(home.path(), saved->path)), "\x89PNG data");

  struct stat st {};
  ASSERT_EQ(::stat(base::joinPath(home.path(), saved->path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.file(std::string("attachments/") + kChatId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (auto [type, ext] : {std::pair{"image/jpeg", ".jpg"}, {"image/webp", ".webp"}, {"image/gif", ".gif"}}) {
    // "img" is no picture in any of these formats, yet it is stored: the declared type alone picks
    // the extension.
    auto other = save(home.path(), "x", type, "img");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->path.substr(other->path.rfind('.')), ext);
  }
}

TEST(Attachments, StoresReadableDocumentsWithTheirLowerCaseExtension) {
  TempDir home;
  // The media type says nothing about text here; the extension makes it a document. The content is
  // four characters of three UTF-8 bytes each, hence the size of 12.
  auto saved = save(home.path(), "docs/NOTES.TXT", "application/octet-stream", "会议纪要");
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->name, "NOTES.TXT");
  EXPECT_EQ(saved->kind, "document");
  EXPECT_EQ(saved->path.substr(saved->path.size() - 4), ".txt");
  EXPECT_EQ(saved->size, 12);
}

TEST(Attachments, RefusalsLeaveNoFileBehind) {
  TempDir home;
  const std::string big(kMaxUploadBytes + 1, 'x');
  struct Case {
    const char* what;
    std::string name;
    std::string mediaType;
    std::string data;  // base64 as sent
    std::string chatId;
    const char* message;
  } cases[] = {
      {"blank name", " / ", "image/png", b64("x"), kChatId, "附件名称无效"},
      {"empty name", "", "image/png", b64("x"), kChatId, "附件名称无效"},
      {"bmp", "a.bmp", "image/bmp", b64("x"), kChatId, "仅支持 PNG、JPEG、WebP 或 GIF 图片"},
      {"unknown document", "notes.xyz", "application/octet-stream", b64("x"), kChatId, "暂不支持该文件格式"},
      {"broken base64", "a.png", "image/png", "@@@@", kChatId, "附件数据无效"},
      {"empty data", "a.png", "image/png", "", kChatId, "附件不能为空且不能超过 20 MB"},
      {"over 20 MiB", "a.png", "image/png", b64(big), kChatId, "附件不能为空且不能超过 20 MB"},
      {"chat id with a slash", "a.png", "image/png", b64("x"), "../escape", "附件路径无效"},
      {"document without text", "empty.txt", "text/plain", b64(" \n\t "), kChatId, nullptr},
  };
  for (Case& c : cases) {
    auto saved = saveAttachment(home.path(), c.chatId, c.name, c.mediaType, c.data);
    ASSERT_FALSE(saved.ok()) << c.what;
    // A null message stands for an error text this table does not pin down; then the refusal
    // itself and the empty home are what is checked.
    if (c.message) {
      EXPECT_EQ(saved.error().message(), c.message) << c.what;
    }
    // Checked after each case because they share one home; a file left by one case would otherwise
    // be blamed on a later one.
    EXPECT_TRUE(filesUnder(home.path()).empty()) << c.what;
  }
  // Exactly 20 MiB is allowed.
  EXPECT_TRUE(save(home.path(), "a.png", "image/png", std::string(kMaxUploadBytes, 'x')).ok());
}

TEST(Attachments, UploadsOfOneQuestionAreAllWrittenOrNoneIs) {
  TempDir home;
  std::vector<std::string> data;
  // Each upload repeats its own letter, so contents swapped between files would show. The size is
  // 3 MiB plus the 3 bytes of "end", or 3145731.
  for (char c : {'a', 'b', 'c'}) data.push_back(b64(std::string(3 << 20, c) + "end"));
  const std::string noText = b64(" \n ");
  // The base64 is passed as a view. The strings in data and noText own the bytes and outlive the
  // plans made from them.
  auto plan = [&](std::string name, std::string mediaType, std::string_view base64) {
    auto planned = planUpload(home.path(), kChatId, name, mediaType, base64);
    EXPECT_TRUE(planned.ok()) << name;
    return *planned;
  };

  const std::vector<PlannedUpload> uploads = {plan("a.png", "image/png", data[0]), plan("b.txt", "text/plain", data[1]),
                                              plan("c.jpg", "image/jpeg", data[2])};
  auto stored = writeUploads(uploads);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  for (size_t i = 0; i < 3; ++i) {
    const Attachment& a = uploads[i].attachment;
    // The list is const, so this size was already known when the upload was planned, before a file
    // was written.
    EXPECT_EQ(a.size, (3 << 20) + 3);
    EXPECT_EQ(*base::readFile(base::joinPath(home.path(), a.path)), std::string(3 << 20, "abc"[i]) + "end");
  }
  EXPECT_EQ(uploads[1].attachment.kind, "document");
  // Clears the first batch, so that the empty-home check at the end sees only what the refused
  // batch leaves.
  removeChatAttachments(home.path(), kChatId);

  // A document without text among images: nothing stays, the reader's error is returned.
  auto refused = writeUploads(std::vector<PlannedUpload>{
      plan("a.png", "image/png", data[0]), plan("empty.txt", "text/plain", noText), plan("c.jpg", "image/jpeg", data[2])});
  ASSERT_FALSE(refused.ok());
  // Saving the same document alone gives the error the batch must pass on, without repeating its
  // text here.
  auto alone = saveAttachment(home.path(), kChatId, "empty.txt", "text/plain", noText);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(refused.error().message(), alone.error().message());
  EXPECT_TRUE(filesUnder(home.path()).empty());
}

TEST(Attachments, RemovesFilesAndChatDirectories) {
  TempDir home;
  auto a = *save(home.path(), "a.png", "image/png", "a");
  // Lives in a second chat, to show that removals in one chat leave the other alone.
  auto b = *save(home.path(), "b.png", "image/png", "b", "fedcba9876543210fedcba98");
  removeAttachmentFiles(home.path(), {a});
  EXPECT_FALSE(base::pathExists(base::joinPath(home.path(), a.path)));
  EXPECT_TRUE(base::pathExists(base::joinPath(home.path(), b.path)));

  removeChatAttachments(home.path(), "..");  // never leaves attachments/
  EXPECT_TRUE(base::pathExists(base::joinPath(home.path(), b.path)));
  removeChatAttachments(home.path(), "fedcba9876543210fedcba98");
  EXPECT_FALSE(base::pathExists(home.file("attachments/fedcba9876543210fedcba98")));
}

// The path is resolved first and judged by where it ends: "attachments/c/../../x.png" becomes
// "x.png", still below home, and is allowed, while "attachments/../../x.png" becomes "../x.png"
// and is refused. "a/.." resolves to home itself and is refused too. /home/u need not exist.
TEST(Attachments, RefusesRecordedPathsThatLeaveHome) {
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"attachments/c/x.png", true}, {"attachments//c/./x.png", true}, {"attachments/c/../../x.png", true},
      {"attachments/../../x.png", false}, {"../x", false}, {"..", false}, {"/etc/passwd", false},
      {"/../etc", false}, {"", false}, {"a/..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storedAttachmentPath("/home/u", c.path).has_value(), c.allowed) << c.path;
  }
  EXPECT_EQ(*storedAttachmentPath("/home/u", "attachments//c/x.png"), "/home/u/attachments/c/x.png");
}

}  // namespace
}  // namespace velmo::chats
