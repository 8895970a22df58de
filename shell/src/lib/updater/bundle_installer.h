// Puts a verified update in place of the installed bundle, so that a crash or
// power loss at any moment leaves something the next start can repair:
//
//  1. the archive is unpacked into `.<name>.update-XXXXXX` beside the bundle
//     and synced to disk (a crash leaves a stale folder; the bundle is as it
//     was);
//  2. the two folders are exchanged in one atomic rename, or, where the file
//     system cannot do that (NFS, eCryptfs), the old bundle is renamed to
//     `.<name>.update-XXXXXX.old` ("parked") and the new one renamed into
//     its place; a crash between those two renames leaves no bundle at the
//     install path but a complete parked one;
//  3. the old bundle is removed.
//
// recoverBundleInstall, run at start and before every install, puts a
// parked bundle back when nothing is at the install path, and removes the
// leftover folders only while the install path holds a complete bundle.
// Installs and recoveries of one bundle take turns through a lock on the
// folder that holds it, so a second instance never removes the staging
// folder of an install in progress.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::shell {

// The file-system steps of an install and a recovery, each returning 0 or an
// errno value. Tests replace them to fail or stop the install at any step.
class InstallSteps {
 public:
  virtual ~InstallSteps() = default;
  // renameat2(RENAME_EXCHANGE).
  virtual int exchange(const std::string& a, const std::string& b);
  virtual int rename(const std::string& from, const std::string& to);
  // Everything written under `dir` reaches the disk (syncfs).
  virtual int syncTree(const std::string& dir);
  // The entries of `dir` (renames into and out of it) reach the disk.
  virtual int syncDirectory(const std::string& dir);
  virtual void removeTree(const std::string& path);
};

// The real file system.
InstallSteps& systemInstallSteps();

// A folder holding an executable `velmo`: what every unpacked update is
// checked to be before it is moved into place.
bool isCompleteBundle(const std::string& dir);

// Unpacks and swaps `archive` in place of `installedDir`. On failure the
// installed bundle is as it was, or, when even putting it back failed, parked
// for the next start to restore.
base::Result<void> installBundleArchive(std::string_view archive, const std::string& installedDir,
                                        InstallSteps& steps = systemInstallSteps());

// Repairs what an interrupted install left beside `installedDir` (see above).
// Does nothing while another install or recovery of the bundle runs.
void recoverBundleInstall(const std::string& installedDir, InstallSteps& steps = systemInstallSteps());

}  // namespace velmo::shell
