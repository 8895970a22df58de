// Install steps that run for real but wait at the sync of the unpacked
// update until the test releases them: an install caught in progress.
#pragma once

#include <future>
#include <string>

#include "lib/updater/bundle_installer.h"

namespace velmo::shell::testing {

class PausingSteps : public InstallSteps {
 public:
  int syncTree(const std::string& dir) override {
    reached.set_value();
    release.get_future().wait();
    return InstallSteps::syncTree(dir);
  }

  std::promise<void> reached;  // set when the install waits
  std::promise<void> release;  // set by the test to let it go on
};

}  // namespace velmo::shell::testing
