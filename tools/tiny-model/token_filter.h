// Which tokens of a byte-level BPE vocabulary (GPT-2 style, as Qwen uses)
// the tiny model must never produce: the server's output parser fails on lone
// pieces of multi-byte characters, and tags or control characters would make
// the random text look like markup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::tinymodel {

// llama.cpp's token types.
inline constexpr int32_t kTokenNormal = 1;
inline constexpr int32_t kTokenUserDefined = 4;

// The raw bytes a byte-level token text stands for; nullopt when the text uses
// a character outside the byte alphabet.
std::optional<std::string> byteLevelDecode(const std::string& tokenText);

// True for tokens the model may produce: normal tokens whose bytes are valid
// UTF-8 by themselves and contain no '<', '>', U+FFFD or control character.
bool mayBeSampled(const std::string& tokenText, int32_t tokenType);

}  // namespace velmo::tinymodel
