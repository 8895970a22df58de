// Folders of the data directory that only this user may enter: the engine's
// socket lives in one, saved prompt states in others. Anyone who could enter
// them could talk to the engine or read the conversations it holds.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::engine {

// Makes `path` (and missing parents, 0700) a directory of mode 0700 owned by
// this user: creates it, or tightens an existing one. Refuses a symbolic
// link, anything that is not a directory, and a directory of another user.
base::Result<void> makePrivateFolder(const std::string& path);

}  // namespace velmo::engine
