// The built-in catalog of seven models, fixed at build time, in the order of
// every model list. Download URLs point at a Hugging Face mirror
// (VELMO_MODEL_MIRROR, default https://hf-mirror.com) with every file pinned
// to a repository revision, because a branch can move under a published
// digest. VELMO_TEST_CATALOG may replace sizes and digests so that tests can
// serve small files; it changes nothing else.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "models/model.h"

namespace velmo::models {

inline constexpr const char* kDefaultModelMirror = "https://hf-mirror.com";

// The catalog with its URLs on `mirror` (a trailing slash is ignored).
std::vector<Model> builtinCatalog(const std::string& mirror);

// Replaces fields of `catalog` from a JSON text
// {"<model id>": {"size": N, "sha256": "...", "vision_size": N,
// "vision_sha256": "..."}, ...}; any subset of models and fields. An unknown
// id or a field of the wrong type is an error and leaves `catalog` unchanged.
base::Result<void> applyCatalogOverrides(std::vector<Model>& catalog, const std::string& jsonText);

// The catalog the runtime uses: builtinCatalog on VELMO_MODEL_MIRROR, with
// VELMO_TEST_CATALOG applied when that variable names a file.
base::Result<std::vector<Model>> catalogFromEnvironment();

}  // namespace velmo::models
