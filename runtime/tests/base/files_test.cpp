/*
 * Exercises the file helpers against real files, pipes and descriptors: atomic writes and their
 * permissions, bounded reads, complete writes, and path handling that works on text alone. Each
 * case that touches the disk gets its own temporary directory. The atomic writes go through a
 * neighbour named after the target plus ".tmp", and several cases put something in that place
 * beforehand.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.h"

namespace velmo::base {
namespace {

// Permission bits only, without the file type. The struct starts zeroed, so a path that cannot be
// examined gives 0, which fails the comparisons with 0600 and 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteCreatesPrivateDirectoryAndFile) {
  testing::TempDir tmp;
  std::string path = tmp.file("a/b/settings.json");
  ASSERT_TRUE(writeFileAtomic(path, "{\"x\":1}").ok());
  EXPECT_EQ(readFile(path).value(), "{\"x\":1}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.file("a/b")), 0700u);
  EXPECT_FALSE(pathExists(path + ".tmp"));

  // A leftover temporary file with wider permissions does not pass them on.
  std::string shared = tmp.file("a/b/chats.json");
  ASSERT_TRUE(writeFileAtomic(shared + ".tmp", "stale", 0644).ok());
  // chmod is not cut down by the umask, so the leftover surely is open to everyone before the next
  // write meets it.
  ASSERT_EQ(::chmod((shared + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(writeFileAtomic(shared, "[]").ok());
  EXPECT_EQ(modeOf(shared), 0600u);
}

TEST(Files, FailedWriteLeavesTheOldFileWhole) {
  testing::TempDir tmp;
  std::string path = tmp.file("chats.json");
  ASSERT_TRUE(writeFileAtomic(path, "old").ok());
  // A directory where the temporary file must go makes the write fail.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  auto r = writeFileAtomic(path, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::FileSystem));
  EXPECT_EQ(readFile(path).value(), "old");
}

TEST(Files, MissingFileIsNotFound) {
  testing::TempDir tmp;
  auto r = readFile(tmp.file("nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_TRUE(r.error().is(ErrorKind::FileSystem));
  EXPECT_FALSE(fileSize(tmp.file("nope")).ok());
}

TEST(Files, PathHelpers) {
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a", "/b"), "/a/b");
  EXPECT_EQ(dirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(dirName("c.json"), ".");
  EXPECT_EQ(baseName("/a/b/c.json"), "c.json");
}

// No file system is consulted, so symbolic links play no part. In "attachments/../../x.png" the
// first ".." cancels "attachments" and the second has nothing left to cancel, so it stays:
// "../x.png". In a rooted path such a ".." is dropped instead, so "/../etc" becomes "/etc".
TEST(Files, CleanPathResolvesSlashesAndDotsLexically) {
  struct Case {
    const char* path;
    const char* cleaned;
  } cases[] = {
      {"attachments/c/x.png", "attachments/c/x.png"},
      {"attachments//c/./x.png", "attachments/c/x.png"},
      {"attachments/c/../../x.png", "x.png"},
      {"attachments/../../x.png", "../x.png"},
      {"../x", "../x"},
      {"..", ".."},
      {"/etc/passwd", "/etc/passwd"},
      {"/../etc", "/etc"},
      {"", "."},
      {"a/..", "."},
      {"//a//b/", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.cleaned) << c.path;
}

TEST(Files, ReadUpToStopsOneByteAfterTheLimit) {
  testing::TempDir tmp;
  std::string text(200000, 'x');
  // Distinct first and last bytes make a read that starts late or ends early show up among the
  // equal ones.
  text[0] = 'a';
  text.back() = 'z';
  ASSERT_TRUE(writeFileAtomic(tmp.file("f"), text).ok());
  struct Case {
    uint64_t limit;
    size_t read;  // bytes
  } cases[] = {{0, 1}, {1, 2}, {199999, 200000}, {200000, 200000}, {1 << 30, 200000}};
  for (const Case& c : cases) {
    int fd = ::open(tmp.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto content = readUpTo(fd, c.limit);
    ::close(fd);
    ASSERT_TRUE(content.ok()) << c.limit;
    EXPECT_EQ(*content, text.substr(0, c.read)) << c.limit;
  }
  EXPECT_EQ(readFile(tmp.file("f")).value(), text);

  // A file whose metadata says 0 bytes is read to its end all the same.
  int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(status, 0);
  auto proc = readUpTo(status, 1 << 20);
  ::close(status);
  ASSERT_TRUE(proc.ok());
  EXPECT_TRUE(proc->starts_with("Name:")) << *proc;
  EXPECT_TRUE(proc->ends_with("\n"));

  // A directory can be opened read-only, but reading from it fails, which gives an error after a
  // successful open.
  int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto failed = readUpTo(dir, 10);
  ::close(dir);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(ErrorKind::FileSystem));
  EXPECT_EQ(readFile(tmp.path()).error().message().rfind("读取 " + tmp.path() + " 失败: ", 0), 0u)
      << readFile(tmp.path()).error().message();
}

// More than a pipe holds, so the writer waits for the reader several times.
TEST(Files, WriteAllWritesEveryByteOrSaysItFailed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string text(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 4096-byte buffer, so a lost or
  // swapped block changes the text.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(writeAll(fds[1], text));
  EXPECT_TRUE(writeAll(fds[1], ""));
  ::close(fds[1]);
  // The reader's loop ends once the write end is closed and the pipe is drained. Only after the
  // join may this thread look at `received`.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, text);

  testing::TempDir tmp;
  ASSERT_TRUE(writeFileAtomic(tmp.file("a"), "old").ok());
  int readOnly = ::open(tmp.file("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  EXPECT_FALSE(writeAll(readOnly, "new"));
  ::close(readOnly);
  EXPECT_EQ(readFile(tmp.file("a")).value(), "old");
}

}  // namespace
}  // namespace velmo::base
