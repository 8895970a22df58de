/*
 * Replaces an installed bundle folder with one unpacked from an archive, and repairs what an
 * interrupted replacement left behind. An install locks the parent folder, recovers, unpacks into
 * a staging folder beside the bundle, checks and syncs it, then swaps the two. Renames, syncs and
 * removals go through the InstallSteps passed in, whose calls report 0 or an errno value, except
 * removeTree, which reports nothing. Recovery finds its work by folder name alone, so the staging
 * prefix and the parked suffix must stay in step between both paths.
 */
#include "lib/updater/bundle_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/system_errors.h"
#include "lib/updater/bundle_archive.h"

namespace velmo::shell {

using base::Error;
using base::Result;

namespace {

namespace fs = std::filesystem;

// Marks an old bundle moved aside. Only folders with this ending are restored, since a plain
// staging folder may be half unpacked.
constexpr std::string_view kParkedSuffix = ".old";

// Must wrap the system call directly: another call in between could change errno.
int errnoOf(int rc) { return rc == 0 ? 0 : errno; }

// `sync` (fsync or syncfs) on the folder `dir`.
int syncFolder(const std::string& dir, int (*sync)(int fd)) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = errnoOf(sync(fd));
  ::close(fd);
  return err;
}

// Held while an install or a recovery of the bundle in this folder runs.
class FolderLock {
 public:
  // Without `wait`, a lock held elsewhere fails at once and leaves fd_ at -1, which held()
  // reports.
  FolderLock(const std::string& dir, bool wait) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    // Closing the descriptor releases the lock. O_CLOEXEC keeps a program started meanwhile from
    // inheriting the descriptor and holding the lock longer.
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// `.Velmo.update-` for the bundle `…/Velmo`.
std::string leftoverPrefix(const std::string& installedDir) { return "." + base::baseName(installedDir) + ".update-"; }

// Staging and parked folders beside the bundle, in name order.
std::vector<std::string> leftovers(const std::string& installedDir) {
  std::string prefix = leftoverPrefix(installedDir);
  std::vector<std::string> found;
  std::error_code error;
  // With the error code passed, a parent that cannot be opened yields no entries instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(base::dirName(installedDir), error)) {
    std::string name = entry.path().filename();
    if (name.starts_with(prefix)) found.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes recovery try the candidates in the same order
  // each time.
  std::sort(found.begin(), found.end());
  return found;
}

// lstat looks at the name itself, so a dangling link counts as present. Errors other than ENOENT
// also count as present, and recovery then restores nothing over the path.
bool pathMissing(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// The caller must hold the folder lock. After a crash between the two renames of swapIntoPlace,
// `Velmo` is missing while `.Velmo.update-aB3xYz` and `.Velmo.update-aB3xYz.old` exist: the second
// is renamed back to `Velmo`, then the first is removed.
void recoverLocked(const std::string& installedDir, InstallSteps& steps) {
  if (pathMissing(installedDir)) {
    for (const auto& dir : leftovers(installedDir)) {
      if (!dir.ends_with(kParkedSuffix) || !isCompleteBundle(dir)) continue;
      if (steps.rename(dir, installedDir) == 0) {
        steps.syncDirectory(base::dirName(installedDir));
        break;
      }
    }
  }
  if (!isCompleteBundle(installedDir)) return;  // a leftover may be the only copy
  // Listed afresh, because the restored folder no longer bears its leftover name.
  for (const auto& dir : leftovers(installedDir)) steps.removeTree(dir);
}

Error moveFailed(int err) { return Error("Failed to move the new app into place: " + base::systemErrorText(err)); }

// Puts the complete, synced `staging` at `installedDir`; see the header for
// what each crash point leaves.
Result<void> swapIntoPlace(const std::string& staging, const std::string& installedDir, InstallSteps& steps) {
  const std::string parent = base::dirName(installedDir);
  // The exchange is atomic, so `installedDir` names a bundle throughout.
  int err = steps.exchange(staging, installedDir);
  if (err == 0) {
    steps.syncDirectory(parent);
    steps.removeTree(staging);  // now the old bundle
    return {};
  }
  // EINVAL and ENOSYS mean that the exchange is not supported here, so two plain renames follow.
  // Other errors end the install with the old bundle untouched.
  if (err != EINVAL && err != ENOSYS) {
    steps.removeTree(staging);
    return moveFailed(err);
  }
  const std::string parked = staging + std::string(kParkedSuffix);
  // From here until the next rename succeeds nothing is at `installedDir`; a crash in between is
  // what recoverLocked repairs.
  if ((err = steps.rename(installedDir, parked)) != 0) {
    steps.removeTree(staging);
    return moveFailed(err);
  }
  if ((err = steps.rename(staging, installedDir)) != 0) {
    // Both copies stay unless the old one is back in place; the next start
    // restores the parked one.
    if (steps.rename(parked, installedDir) == 0) {
      steps.syncDirectory(parent);
      steps.removeTree(staging);
    }
    return moveFailed(err);
  }
  // The old bundle goes only once the new one's place is on disk.
  if (steps.syncDirectory(parent) == 0) steps.removeTree(parked);
  // Still a success if the sync failed: the parked folder stays, and a later recovery removes it
  // once it finds the installed bundle complete.
  return {};
}

// Staging sits beside the bundle because rename cannot cross filesystems. mkdtemp fills in the six
// X characters in place, so `pattern` ends up as the real path.
Result<std::string> makeStaging(const std::string& installedDir) {
  std::string parent = base::dirName(installedDir);
  std::string pattern = base::joinPath(parent, leftoverPrefix(installedDir) + "XXXXXX");
  if (!::mkdtemp(pattern.data())) return base::fileError("创建", parent, errno);
  // mkdtemp makes it 0700; the bundle keeps its own mode.
  struct stat installed {};
  if (::stat(installedDir.c_str(), &installed) == 0) ::chmod(pattern.c_str(), installed.st_mode & 07777);
  return pattern;
}

}  // namespace

int InstallSteps::exchange(const std::string& a, const std::string& b) {
  return errnoOf(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

int InstallSteps::rename(const std::string& from, const std::string& to) {
  return errnoOf(::rename(from.c_str(), to.c_str()));
}

// syncfs flushes the whole filesystem holding `dir`, which covers the files in the tree without
// walking it.
int InstallSteps::syncTree(const std::string& dir) { return syncFolder(dir, ::syncfs); }

int InstallSteps::syncDirectory(const std::string& dir) { return syncFolder(dir, ::fsync); }

// Errors are ignored; a staging or parked folder that survives keeps its prefix, so the next
// recovery tries again.
void InstallSteps::removeTree(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

InstallSteps& systemInstallSteps() {
  static InstallSteps steps;
  return steps;
}

// Judges only by `velmo` being a regular file its owner may execute; other contents are not
// checked.
bool isCompleteBundle(const std::string& dir) {
  struct stat program {};
  return ::stat(base::joinPath(dir, "velmo").c_str(), &program) == 0 && S_ISREG(program.st_mode) &&
         (program.st_mode & S_IXUSR);
}

Result<void> installBundleArchive(std::string_view archive, const std::string& installedDir, InstallSteps& steps) {
  FolderLock lock(base::dirName(installedDir), true);
  // Must come before makeStaging: recovery removes folders with the staging prefix and would
  // delete the new one too.
  recoverLocked(installedDir, steps);
  auto staging = makeStaging(installedDir);
  if (!staging) return staging.error();
  Result<void> unpacked = unpackBundleArchive(archive, *staging);
  if (unpacked.ok() && !isCompleteBundle(*staging)) unpacked = Error("更新包里没有 velmo 程序");
  if (unpacked.ok()) {
    // Contents must reach the disk before the swap, or a crash could leave the new name pointing
    // at incomplete files.
    if (int err = steps.syncTree(*staging)) unpacked = base::fileError("同步", *staging, err);
  }
  if (!unpacked) {
    steps.removeTree(*staging);
    return unpacked;
  }
  return swapIntoPlace(*staging, installedDir, steps);
}

void recoverBundleInstall(const std::string& installedDir, InstallSteps& steps) {
  // Does not wait: while an install holds the lock its staging folder is in use, so recovery is
  // skipped.
  FolderLock lock(base::dirName(installedDir), false);
  if (lock.held()) recoverLocked(installedDir, steps);
}

}  // namespace velmo::shell
