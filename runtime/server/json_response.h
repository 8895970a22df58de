// How every handler responds in JSON. writeJson sets the JSON content type,
// writes the status and then the value as one JSON text and a newline, with
// the runtime's encoding (sorted keys for maps, declared order for records,
// <, >, & escaped). writeError responds {"error": message}: the shape of every
// error response of the runtime. Safe to call from any handler thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "server/http/response_writer.h"

namespace velmo::server {

void writeJson(http::ResponseWriter& writer, int status, const base::Json& value);
void writeJson(http::ResponseWriter& writer, int status, const base::OrderedJson& value);
void writeError(http::ResponseWriter& writer, int status, std::string_view message);
// {"ok":true}, the response of handlers that acknowledge without data.
void writeOk(http::ResponseWriter& writer);

}  // namespace velmo::server
