/*
 * Checks that the engine's build id follows the contents of the program and of the libraries
 * beside it, but not a log file or a link there. Each test starts from the small bundle that SetUp
 * writes into its own temporary directory, changes files, and computes the id afresh from the
 * program's path.
 */
#include "engine/engine_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::engine {
namespace {

using testing::TempDir;

// A bundle's engine: the program, its libraries (one of them behind the
// links a build installs) and a file that is no part of the build.
class EngineBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("llama-server", "program");
    write("libggml-base.so.0.23.0", "base");
    write("libggml-vulkan.so", "vulkan");
    ASSERT_EQ(::symlink("libggml-base.so.0.23.0", dir_.file("libggml-base.so").c_str()), 0);
    write("engine.log", "not part of the build");
  }

  void write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(base::writeFileAtomic(dir_.file(name), bytes).ok());
  }

  std::string id() { return engineBuildId(dir_.file("llama-server")); }

  TempDir dir_;
};

TEST_F(EngineBuildTest, NamesTheProgramAndTheLibrariesBesideIt) {
  const std::string before = id();
  ASSERT_EQ(before.size(), 16u);
  EXPECT_EQ(before.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id(), before);

  write("engine.log", "other text");
  // Only the link goes. Its target, libggml-base.so.0.23.0, stays, so the id would change here if
  // links were counted beside the files they lead to.
  ASSERT_EQ(::unlink(dir_.file("libggml-base.so").c_str()), 0);
  EXPECT_EQ(id(), before) << "files that are not the build's change nothing";

  struct Change {
    const char* what;
    std::string name;
    std::string bytes;
  } changes[] = {
      {"the program", "llama-server", "program 2"},
      {"a library alone, as an update may change it", "libggml-vulkan.so", "vulkan 2"},
      {"a library added", "libggml-cpu-zen4.so", "zen4"},
  };
  std::string previous = before;
  // The changes pile up, and each id is compared with the one just before it, so every step must
  // alter the id by itself.
  for (const Change& change : changes) {
    write(change.name, change.bytes);
    std::string now = id();
    EXPECT_NE(now, previous) << change.what;
    previous = now;
  }
}

TEST_F(EngineBuildTest, IsEmptyWhenTheProgramCannotBeRead) {
  // The libraries are still there, but without a readable program they give no id of their own.
  EXPECT_EQ(engineBuildId(dir_.file("missing")), "");
}

}  // namespace
}  // namespace velmo::engine
