// Standard base64 (RFC 4648 alphabet, with padding), for attachment uploads
// and the inline image data sent to the engine.
#pragma once

#include <string>
#include <string_view>

namespace velmo::base {

// Appends the encoding of `bytes` to `out`.
void appendBase64(std::string& out, std::string_view bytes);

// Decodes `text` in place, so a large upload needs no second buffer. Line
// breaks (CR, LF) anywhere are ignored; padding is required; anything after
// the padding is an error. On failure returns false and `text` holds
// unspecified bytes.
bool decodeBase64InPlace(std::string& text);

}  // namespace velmo::base
