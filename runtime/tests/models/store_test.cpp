// The store's view of the models directory: installed flags, paths, deletion.
#include "models/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sys/stat.h>

#include "base/files.h"
#include "models/catalog.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

namespace velmo::models {
namespace {

class LocalStore : public ::testing::Test {
 protected:
  // A data directory whose name holds glob characters: the store must take
  // its own path literally when it looks for unfinished pieces.
  LocalStore() {
    auto made = Store::create(home_.path() + "/data [*?]/models", builtinCatalog(kDefaultModelMirror));
    if (!made) throw std::runtime_error(made.error().message());
    store_ = *made;
  }
  std::string path(const std::string& name) const { return store_->dir() + "/" + name; }
  void touch(const std::string& name, size_t size = 0) const {
    ASSERT_TRUE(base::writeFileAtomic(path(name), std::string(size, 'x')).ok());
  }

  // Declared before store_, so it is destroyed after it and the fixture lets go of the store
  // before the directory goes.
  testing::TempDir home_;
  std::shared_ptr<Store> store_;
};

TEST_F(LocalStore, CreateMakesThePrivateDirectory) {
  struct stat st {};
  ASSERT_EQ(::stat(store_->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StoreCreate, FailsWithTheFileSystemErrorWhenTheDirectoryCannotBeMade) {
  testing::TempDir home;
  ASSERT_TRUE(base::writeFileAtomic(home.file("blocker"), "file").ok());
  auto made = Store::create(home.file("blocker") + "/models", builtinCatalog(kDefaultModelMirror));
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().is(base::ErrorKind::FileSystem));
}

TEST_F(LocalStore, FreshDirectoryHasNothingInstalled) {
  auto models = store_->list();
  ASSERT_EQ(models.size(), 7u);
  for (const auto& m : models) EXPECT_FALSE(m.installed || m.visionInstalled) << m.id;
  auto json = modelListJson(models);
  EXPECT_FALSE(json[0].contains("vision_size"));
  EXPECT_TRUE(json[1].contains("vision_size"));
}

TEST_F(LocalStore, OnlyTheFinalFileNameCountsAsInstalled) {
  auto lite = *store_->get("qwen3-1.7b-q4");
  touch(lite.filename + ".part", 16);
  touch(lite.filename + ".part.assembling", 16);
  touch(lite.filename + ".part.chunk-0-7", 8);
  EXPECT_FALSE(store_->get("qwen3-1.7b-q4")->installed);

  touch(lite.filename, 0);  // existence is all that counts
  EXPECT_TRUE(store_->get("qwen3-1.7b-q4")->installed);
  EXPECT_EQ(*store_->path("qwen3-1.7b-q4"), path(lite.filename));

  auto balanced = *store_->get("qwen3.5-4b-q4");
  touch(balanced.visionFilename);
  auto listed = *store_->get("qwen3.5-4b-q4");
  EXPECT_FALSE(listed.installed);
  EXPECT_TRUE(listed.visionInstalled);
}

// What an unfinished download keeps is listed, so that after a restart the
// interface still offers to go on from it: the part file and its chunks of
// every file still missing, never a file already installed.
TEST_F(LocalStore, TheListCountsTheBytesUnfinishedDownloadsKeep) {
  auto keptBytes = [&](const std::string& id) {
    for (const Model& m : store_->list()) {
      if (m.id == id) return m.keptBytes;
    }
    return int64_t{-1};
  };
  auto lite = *store_->get("qwen3-1.7b-q4");
  EXPECT_EQ(keptBytes(lite.id), 0);
  EXPECT_FALSE(modelJson(store_->list()[0]).contains("kept_bytes"));
  touch(lite.filename + ".part", 16);
  touch(lite.filename + ".part.chunk-0-7", 8);
  touch(lite.filename + ".part.chunk-8-15", 3);
  touch(lite.filename + ".part.assembling", 100);  // made again from the chunks
  EXPECT_EQ(keptBytes(lite.id), 27);
  EXPECT_EQ(modelJson(store_->list()[0])["kept_bytes"], 27);
  touch(lite.filename);
  EXPECT_EQ(keptBytes(lite.id), 0) << "an installed file's leftovers are nothing to go on from";

  auto balanced = *store_->get("qwen3.5-4b-q4");
  touch(balanced.filename + ".part", 10);
  touch(balanced.visionFilename + ".part", 5);
  EXPECT_EQ(keptBytes(balanced.id), 15);
  touch(balanced.filename);
  EXPECT_EQ(keptBytes(balanced.id), 5);  // the image component still to finish
}

TEST_F(LocalStore, PathAndVisionPathExplainWhatIsMissing) {
  struct Case {
    const char* id;
    bool vision;
    const char* message;
  };
  const Case cases[] = {
      {"QWEN3-1.7B-Q4", false, "未知模型"},  // ids are case-sensitive
      {"qwen3-1.7b-q4", false, "模型尚未下载"},
      {"qwen3-1.7b-q4", true, "该模型不支持图片"},
      {"no-such-model", true, "该模型不支持图片"},
      {"qwen3.5-4b-q4", true, "图片识别组件尚未下载"},
  };
  for (const auto& c : cases) {
    auto r = c.vision ? store_->visionPath(c.id) : store_->path(c.id);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.id;
  }
  // A model without image support stays so whatever files lie around.
  touch("Qwen3-1.7B-Q4_K_M.gguf");
  EXPECT_EQ(store_->visionPath("qwen3-1.7b-q4").error().message(), "该模型不支持图片");

  auto balanced = *store_->get("qwen3.5-4b-q4");
  touch(balanced.visionFilename);
  EXPECT_EQ(*store_->visionPath("qwen3.5-4b-q4"), path(balanced.visionFilename));
}

TEST_F(LocalStore, DeleteRemovesBothFilesAndEveryUnfinishedPiece) {
  auto m = *store_->get("qwen3.5-4b-q4");
  const std::vector<std::string> files = {
      m.filename, m.filename + ".part", m.filename + ".part.assembling", m.filename + ".part.chunk-0-9",
      m.filename + ".part.chunk-10-19", m.visionFilename, m.visionFilename + ".part",
      m.visionFilename + ".part.chunk-5-9"};
  for (const auto& f : files) touch(f, 4);
  touch("Qwen3-4B-Q4_K_M.gguf", 4);  // another model's file stays

  ASSERT_TRUE(store_->deleteModel("qwen3.5-4b-q4").ok());
  for (const auto& f : files) EXPECT_FALSE(base::pathExists(path(f))) << f;
  EXPECT_TRUE(base::pathExists(path("Qwen3-4B-Q4_K_M.gguf")));
}

TEST_F(LocalStore, DeleteOfAModelWithoutFilesSucceedsAndUnknownIdsFail) {
  EXPECT_TRUE(store_->deleteModel("qwen3-1.7b-q4").ok());
  auto unknown = store_->deleteModel("Qwen3-1.7b-q4");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "未知模型");
}

TEST_F(LocalStore, DeleteReportsAWeightsFileThatCannotBeRemoved) {
  auto m = *store_->get("qwen3-1.7b-q4");
  // A non-empty directory in the weights' place cannot be unlinked.
  std::filesystem::create_directories(path(m.filename) + "/inner");
  touch(m.filename + ".part", 4);
  auto deleted = store_->deleteModel(m.id);
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(deleted.error().is(base::ErrorKind::FileSystem));
  EXPECT_TRUE(base::pathExists(path(m.filename + ".part")));  // nothing further was removed
}

// A pull waits for the one before it to end, but not once its own client is
// gone: the end of its context ends the wait, and the pull that holds the
// store goes on undisturbed.
TEST_F(LocalStore, APullWaitingForTheStoreEndsWithItsContext) {
  const std::string id = "qwen3-1.7b-q4";
  touch(store_->get(id)->filename);  // installed: the pull reports once, under the store's lock
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return store_->pull(base::Context::background(), id, [&](Progress) {
      holding.set_value();
      released.wait();
    });
  });
  holding.get_future().wait();

  base::ContextPtr ctx = base::Context::withCancel(nullptr);
  auto waiting = std::async(std::launch::async, [&] { return store_->pull(ctx, id, [](Progress) {}); });
  ctx->cancel();
  // Not a speed limit: without it, a wait that ignored its context would
  // last until the first pull is released below, and the test would hang.
  bool ended = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  base::Result<void> result = waiting.get();
  ASSERT_TRUE(ended) << "a pull whose context had ended went on waiting for the store";
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().canceled()) << result.error().message();
}

TEST_F(StoreTest, DeleteWaitsForARunningPull) {
  serveWeights("qwen3-1.7b-q4", testing::randomBytes(256 * 1024));
  mirror_.control({{"rate", 512 * 1024}});  // about half a second
  ProgressLog log;
  std::promise<void> started;
  auto startedFuture = started.get_future();
  bool signalled = false;
  auto pulling = std::async(std::launch::async, [&] {
    return store().pull(base::Context::background(), "qwen3-1.7b-q4", [&](Progress) {
      if (!signalled) {
        signalled = true;
        started.set_value();
      }
    });
  });
  startedFuture.wait();
  ASSERT_TRUE(store().deleteModel("qwen3-1.7b-q4").ok());
  // The deletion ran after the pull had finished, so it removed the result;
  // one that ran meanwhile would have broken the pull or left the model.
  EXPECT_TRUE(pulling.get().ok());
  EXPECT_FALSE(store().get("qwen3-1.7b-q4")->installed);
}

}  // namespace
}  // namespace velmo::models
