// What makes the engine's saved prompt states readable by another engine:
// the exact llama-server build and the number type of its KV cache. A state
// is only ever restored where both are the same (see PromptStates).
#pragma once

#include <string>

namespace velmo::engine {

// The first 16 hexadecimal digits of the SHA-256 of the engine binary and
// the shared libraries beside it (a bundle's engine is mostly libraries: an
// update may change them alone); "" when one cannot be read. Reads every
// byte: about 15 MB for a static engine, 70 MB for a bundle's.
std::string engineBuildId(const std::string& bin);

// The KV cache's number types as llama-server will use them: its defaults
// (f16) unless its environment variables LLAMA_ARG_CACHE_TYPE_K / _V say
// otherwise; "f16", or "<k>.<v>" when the two differ.
std::string kvCacheType();

}  // namespace velmo::engine
