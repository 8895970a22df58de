// Standard base64 (RFC 4648 alphabet, with padding), for attachment uploads
// and the inline image data sent to the engine.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::base {

// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// Decoding: line breaks (CR, LF) anywhere are ignored; padding is required;
// anything after the padding is an error.

// The number of bytes `text` decodes to, or nullopt when it is not valid.
std::optional<size_t> base64DecodedSize(std::string_view text);

// Decodes `text`, handing the bytes to `sink` in order, in pieces of at most
// `pieceBytes`, so that a large upload goes to its file without a buffer of
// its size. False when the text is not valid (the bytes before the fault may
// have reached the sink) or when the sink returns false.
bool decodeBase64(std::string_view text, const std::function<bool(std::string_view)>& sink,
                  size_t pieceBytes = size_t{1} << 20);

}  // namespace velmo::base
