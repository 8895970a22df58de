/*
 * Reads a size-limited request body and decodes it as a JSON object, returning the first error
 * met.
 */
#include "server/json_body.h"

#include "base/json_fields.h"

namespace velmo::server {

base::Result<base::Json> readJsonObject(http::Request& request, size_t limit) {
  base::Result<std::string> body = request.readBody(limit);
  if (!body) return body.error();
  return base::decodeJsonObject(*body);
}

}  // namespace velmo::server
