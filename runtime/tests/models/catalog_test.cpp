/*
 * Checks the built-in model catalog through its entries, their JSON form and the overrides applied
 * to them. Tests build a fresh catalog from a mirror address, then read entries by position, so
 * they rely on index 0 being qwen3-1.7b-q4 and index 1 qwen3.5-4b-q4, an order the first test
 * pins. Overrides edit the passed catalog in place, so their effect is judged against a second,
 * untouched copy or a known size.
 */
#include "models/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace velmo::models {
namespace {

bool isLowerHex64(const std::string& s) {
  // The length test also rejects an empty digest, which the character search alone would accept
  // because it finds nothing wrong in it.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Catalog, ListsSevenModelsInCatalogOrderWithConsistentDownloadData) {
  auto catalog = builtinCatalog(kDefaultModelMirror);
  std::vector<std::string> ids;
  // One set covers weights and projectors of all models, since a repeated name would make two
  // downloads share a local file.
  std::set<std::string> localNames;
  for (const auto& m : catalog) {
    ids.push_back(m.id);
    EXPECT_TRUE(isLowerHex64(m.sha256)) << m.id;
    EXPECT_GT(m.size, 0) << m.id;
    EXPECT_TRUE(localNames.insert(m.filename).second) << m.filename;
    EXPECT_EQ(m.supportsImage, !m.visionFilename.empty()) << m.id;
    if (m.supportsImage) {
      // Projectors share generic remote names, so they must differ locally.
      EXPECT_TRUE(localNames.insert(m.visionFilename).second) << m.visionFilename;
      EXPECT_TRUE(isLowerHex64(m.visionSha256)) << m.id;
      EXPECT_GT(m.visionSize, 0) << m.id;
    } else {
      EXPECT_TRUE(m.visionUrl.empty() && m.visionSha256.empty() && m.visionSize == 0) << m.id;
    }
    EXPECT_FALSE(m.installed || m.visionInstalled) << m.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen3-1.7b-q4", "qwen3.5-4b-q4", "qwen3.5-9b-q4", "gemma4-e4b-q4",
                                           "deepseek-r1-8b-q4", "qwen3.6-27b-q4", "qwen3-4b-q4"}));
}

TEST(Catalog, DownloadUrlsArePinnedToARevisionOnTheMirror) {
  // The base address ends in a slash, yet the expected URLs have a single one after the port, so
  // the join must not double it.
  auto catalog = builtinCatalog("http://127.0.0.1:9/");
  const Model& lite = catalog[0];
  EXPECT_EQ(lite.downloadUrl,
            "http://127.0.0.1:9/ggml-org/Qwen3-1.7B-GGUF/resolve/daeb8e2d528a760970442092f6bf1e55c3b659eb/"
            "Qwen3-1.7B-Q4_K_M.gguf?download=true");
  const Model& balanced = catalog[1];
  EXPECT_EQ(balanced.visionUrl,
            "http://127.0.0.1:9/unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/"
            "mmproj-BF16.gguf?download=true");
  EXPECT_EQ(balanced.visionFilename, "Qwen3.5-4B-mmproj-BF16.gguf");
}

TEST(Catalog, JsonKeepsDeclaredOrderAndHidesDownloadFields) {
  auto catalog = builtinCatalog(kDefaultModelMirror);
  std::vector<std::string> keys;
  auto lite = modelJson(catalog[0]);
  // The keys go into a vector, so their order counts too: an object sorted by key would begin with
  // "capabilities" and fail.
  for (const auto& [key, value] : lite.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "parameters", "quantization", "tier",
                                            "recommendation", "capabilities", "supports_image",
                                            "vision_installed", "source", "recommended", "description",
                                            "filename", "size", "min_memory", "context_length", "license",
                                            "installed"}));
  auto image = modelJson(catalog[1]);
  EXPECT_EQ(image["vision_size"], 675569344);
  EXPECT_EQ(base::encodeJson(image["capabilities"]), R"(["中文","推理","图片","代码"])");
}

TEST(CatalogOverrides, ReplaceOnlyTheGivenFields) {
  auto catalog = builtinCatalog(kDefaultModelMirror);
  const std::string sha(64, 'a');
  // The raw string is closed and reopened around sha to splice the 64 characters in as a JSON
  // string.
  auto applied = applyCatalogOverrides(
      catalog, R"({"qwen3-1.7b-q4": {"size": 5}, "qwen3.5-4b-q4": {"vision_size": 7, "vision_sha256": ")" + sha +
                   R"("}})");
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  auto original = builtinCatalog(kDefaultModelMirror);
  EXPECT_EQ(catalog[0].size, 5);
  EXPECT_EQ(catalog[0].sha256, original[0].sha256);
  EXPECT_EQ(catalog[1].visionSize, 7);
  EXPECT_EQ(catalog[1].visionSha256, sha);
  EXPECT_EQ(catalog[1].size, original[1].size);
  // The third model is not named in the overrides and must keep its values.
  EXPECT_EQ(catalog[2].visionSize, original[2].visionSize);
}

TEST(CatalogOverrides, RefuseBadInputWithoutChangingAnything) {
  // The last case is the all-or-nothing one: its first model is valid and would get size 5, but
  // the second has a numeric digest, so the first must stay unchanged as well.
  const char* bad[] = {
      "not json",
      "[1]",
      R"({"no-such-model": {"size": 1}})",
      R"({"qwen3-1.7b-q4": {"size": "5"}})",
      R"({"qwen3-1.7b-q4": {"size": -1}})",
      R"({"qwen3-1.7b-q4": {"sha256": "ABC"}})",
      R"({"qwen3-1.7b-q4": {"size": 5}, "qwen3-4b-q4": {"sha256": 1}})",
  };
  for (const char* text : bad) {
    auto catalog = builtinCatalog(kDefaultModelMirror);
    EXPECT_FALSE(applyCatalogOverrides(catalog, text).ok()) << text;
    EXPECT_EQ(catalog[0].size, 1282439264) << text;
  }
}

}  // namespace
}  // namespace velmo::models
