/*
 * Checks the on-disk store of saved prompt states while playing the engine's part. The fixture's
 * saved() writes a finished save into the folder of an identity and returns the matching manifest;
 * commit() must turn that into a .state file with a .json manifest beside it, which find() then
 * offers. The tests go on to truncate, orphan, age or delete these files and look both at what
 * find() returns and at what is left in the directory. Each test works in its own temporary
 * directory.
 */
#include "engine/prompt_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "support/temp_dir.h"

namespace velmo::engine {
namespace {

// Model hash, engine build and kv type. sweep() goes by the second part and forgetModel() by the
// first, so tests vary one part to get a folder that should be treated differently.
const PromptIdentity kIdentity{"aaaa", "b1", "f16"};

class PromptStatesTest : public ::testing::Test {
 protected:
  // What llama-server does on a save: writes the ".saving" file.
  StateManifest saved(PromptStates& states, const std::string& chatId, size_t bytes,
                      const PromptIdentity& identity = kIdentity) {
    std::string folder = *states.folder(identity);
    EXPECT_TRUE(base::writeFileAtomic(base::joinPath(folder, PromptStates::savingName(chatId)),
                                      std::string(bytes, 's'))
                    .ok());
    // The byte count equals what was just written, because commit() refuses a mismatch. The
    // message ids derive from the chat: "c1" gives "c1-q" and "c1-a".
    return StateManifest{identity, 100, static_cast<int64_t>(bytes), {chatId + "-q", chatId + "-a"}};
  }

  // Builds the path without asking PromptStates, so the tests pin down the real layout:
  // prompt-cache, then the identity's folder, then the file.
  std::string file(const std::string& name, const PromptIdentity& identity = kIdentity) const {
    return base::joinPath(base::joinPath(dir_.file("prompt-cache"), identity.folderName()), name);
  }

  velmo::testing::TempDir dir_;
};

TEST_F(PromptStatesTest, ACommittedStateIsFoundWithItsManifest) {
  PromptStates states(dir_.file("prompt-cache"), {});
  StateManifest manifest = saved(states, "c1", 300);
  ASSERT_TRUE(states.commit("c1", manifest).ok());
  EXPECT_FALSE(base::pathExists(file("c1.saving")));
  std::optional<StateManifest> found = states.find(kIdentity, "c1");
  ASSERT_TRUE(found.has_value());
  // Compares the encoded text, which covers every field that is written to disk.
  EXPECT_EQ(encodeManifest(*found), encodeManifest(manifest));
  EXPECT_FALSE(states.find(PromptIdentity{"aaaa", "b2", "f16"}, "c1").has_value()) << "another build's";
  struct stat st {};
  ASSERT_EQ(::stat(base::joinPath(dir_.file("prompt-cache"), kIdentity.folderName()).c_str(), &st), 0);
  // The wider mask also takes in the setuid, setgid and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A save is made durable in the background; whoever looks for it meanwhile
// waits for it rather than find nothing.
TEST_F(PromptStatesTest, ABackgroundCommitIsWaitedFor) {
  PromptStates states(dir_.file("prompt-cache"), {});
  // One mebibyte per state gives the background work some length, and twenty rounds give a missing
  // wait more chances to show.
  for (int i = 0; i < 20; ++i) {
    std::string chat = "c" + std::to_string(i);
    states.commitInBackground(chat, saved(states, chat, 1 << 20));
    EXPECT_TRUE(states.find(kIdentity, chat).has_value()) << chat;
  }
}

// Whatever a crash or a fault leaves behind is never offered as a state.
TEST_F(PromptStatesTest, WhatDoesNotMatchItsManifestIsRemoved) {
  PromptStates states(dir_.file("prompt-cache"), {});
  ASSERT_TRUE(states.commit("short", saved(states, "short", 300)).ok());
  // Leaves 100 of the 300 bytes the manifest promises. find() must notice this and delete both
  // files, not just return nothing.
  ASSERT_EQ(::truncate(file("short.state").c_str(), 100), 0);
  EXPECT_FALSE(states.find(kIdentity, "short").has_value());
  EXPECT_FALSE(base::pathExists(file("short.state")));
  EXPECT_FALSE(base::pathExists(file("short.json")));

  // A save whose size is not what the engine reported is not kept.
  StateManifest wrong = saved(states, "wrong", 300);
  // One byte off is enough: 300 bytes on disk against 299 reported, so the sizes must match
  // exactly.
  wrong.bytes = 299;
  EXPECT_FALSE(states.commit("wrong", wrong).ok());
  EXPECT_FALSE(base::pathExists(file("wrong.state")));
  EXPECT_FALSE(base::pathExists(file("wrong.saving")));
}

TEST_F(PromptStatesTest, SweepKeepsOnlyWholeStatesOfThisBuild) {
  PromptStates states(dir_.file("prompt-cache"), {});
  PromptIdentity oldBuild{"aaaa", "b0", "f16"};
  ASSERT_TRUE(states.commit("kept", saved(states, "kept", 10)).ok());
  // A complete and valid state, so only its build can be the reason for its removal.
  ASSERT_TRUE(states.commit("old", saved(states, "old", 10, oldBuild)).ok());
  ASSERT_TRUE(states.commit("orphan", saved(states, "orphan", 10)).ok());
  ::unlink(file("orphan.json").c_str());                               // a crash between rename and manifest
  saved(states, "half", 10);                                           // a save that never finished
  ASSERT_TRUE(base::writeFileAtomic(file("lost.json"), "{}").ok());    // a manifest without its state
  ASSERT_TRUE(base::writeFileAtomic(dir_.file("prompt-cache/stray"), "x").ok());

  // The argument is the build to keep. Folders of another build go as a whole, while in the
  // current one only incomplete leftovers are removed.
  states.sweep("b1");
  EXPECT_TRUE(states.find(kIdentity, "kept").has_value());
  EXPECT_FALSE(base::pathExists(base::joinPath(dir_.file("prompt-cache"), oldBuild.folderName())));
  for (const char* gone : {"orphan.state", "half.saving", "lost.json"}) EXPECT_FALSE(base::pathExists(file(gone))) << gone;
  EXPECT_FALSE(base::pathExists(dir_.file("prompt-cache/stray")));
}

TEST_F(PromptStatesTest, TheLeastRecentlyUsedGoFirstWhenOverBudget) {
  PromptStates states(dir_.file("prompt-cache"), StateBudget{1000, 100});
  for (const char* chat : {"oldest", "middle", "newest"}) {
    ASSERT_TRUE(states.commit(chat, saved(states, chat, 400)).ok());
    if (std::string(chat) == "oldest") continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // 1200 bytes against 1000: the oldest went.
  EXPECT_FALSE(states.find(kIdentity, "oldest").has_value());
  EXPECT_TRUE(states.find(kIdentity, "middle").has_value());
  // Used again, "middle" outlives "newest".
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause before this makes the use clearly later than the commit of "newest". When "latest"
  // brings the states to 1200 bytes again, "newest" is the one unused for longest.
  states.touch(kIdentity, "middle");
  ASSERT_TRUE(states.commit("latest", saved(states, "latest", 400)).ok());
  EXPECT_TRUE(states.find(kIdentity, "middle").has_value());
  EXPECT_FALSE(states.find(kIdentity, "newest").has_value());
  // The total counts manifests as well as states. One manifest's size can stand for both because
  // "middle" and "latest" have the same length, and so do their encoded manifests.
  EXPECT_EQ(states.totalBytes(), 800 + 2 * static_cast<int64_t>(base::fileSize(file("latest.json")).value()));
}

TEST_F(PromptStatesTest, ForgottenChatsAndModelsKeepNothing) {
  PromptStates states(dir_.file("prompt-cache"), {});
  PromptIdentity otherModel{"bbbb", "b1", "f16"};
  ASSERT_TRUE(states.commit("c1", saved(states, "c1", 10)).ok());
  ASSERT_TRUE(states.commit("c1", saved(states, "c1", 10, otherModel)).ok());
  StateManifest inFlight = saved(states, "c1", 10);  // a save running while the chat is deleted
  states.forgetChat("c1");
  // Forgetting a chat reaches across identities, so its state for the other model goes too.
  EXPECT_FALSE(base::pathExists(file("c1.state", otherModel)));
  // Succeeds although nothing is kept: a chat deleted during its save is no error, but the late
  // commit must not bring the state back.
  ASSERT_TRUE(states.commit("c1", inFlight).ok());
  EXPECT_FALSE(states.find(kIdentity, "c1").has_value());
  EXPECT_FALSE(base::pathExists(file("c1.saving")));

  // Puts a state back into the other model's folder, so forgetModel() has to remove a folder that
  // is not empty.
  ASSERT_TRUE(states.commit("c2", saved(states, "c2", 10, otherModel)).ok());
  states.forgetModel("bbbb");
  EXPECT_FALSE(base::pathExists(base::joinPath(dir_.file("prompt-cache"), otherModel.folderName())));
  EXPECT_TRUE(base::pathExists(base::joinPath(dir_.file("prompt-cache"), kIdentity.folderName())));
}

TEST(PromptManifest, RoundTripsAndRefusesBrokenText) {
  StateManifest manifest{kIdentity, 18000, 442000000, {"m1", "m2"}};
  std::optional<StateManifest> decoded = decodeManifest(encodeManifest(manifest));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(encodeManifest(*decoded), encodeManifest(manifest));
  // In order: no text, the wrong top-level type, a field of the wrong type, and a manifest that is
  // complete except for a negative token count.
  for (const char* broken : {"", "[]", "{\"model_sha256\":1}", R"({"model_sha256":"a","engine_build":"b",
      "kv_type":"f16","tokens":-1,"bytes":1,"message_ids":[]})"}) {
    EXPECT_FALSE(decodeManifest(broken).has_value()) << broken;
  }
  // The parts end up in a folder name, so one that could climb out of the cache directory must be
  // refused, and so must an empty one.
  EXPECT_FALSE((PromptIdentity{"../x", "b", "f16"}).valid());
  EXPECT_FALSE((PromptIdentity{"", "b", "f16"}).valid());
}

}  // namespace
}  // namespace velmo::engine
