// How every handler responds in JSON. writeJson sets the JSON content type,
// writes the status and then the value as one JSON text and a newline, with
// the runtime's encoding (sorted keys for maps, declared order for records,
// <, >, & escaped). writeError responds {"error": message}: the shape of every
// error response of the runtime. writeEncodedJson does the same for a text
// that is already encoded (a chat list written record by record). Safe to
// call from any handler thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

#include "base/json.h"
#include "http/response_writer.h"

namespace velmo::http {

// `text` is one JSON text in the runtime's encoding; the newline is added
// here. Returns what the write returned.
base::Result<void> writeEncodedJson(ResponseWriter& writer, int status, std::string text);
// The write's failure (the client went away) is logged.
void writeJson(ResponseWriter& writer, int status, const base::Json& value);
void writeJson(ResponseWriter& writer, int status, const base::OrderedJson& value);
void writeError(ResponseWriter& writer, int status, std::string_view message);
// {"ok":true}, the response of handlers that acknowledge without data.
void writeOk(ResponseWriter& writer);

}  // namespace velmo::http
