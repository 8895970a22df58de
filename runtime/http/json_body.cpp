/*
 * Chains the size-limited body read to the object decoder; a read error goes back to the caller
 * unchanged.
 */
#include "http/json_body.h"

#include "base/json_fields.h"

namespace velmo::http {

base::Result<base::Json> readJsonObject(Request& request, size_t limit) {
  base::Result<std::string> body = request.readBody(limit);
  if (!body) return body.error();
  return base::decodeJsonObject(*body);
}

}  // namespace velmo::http
