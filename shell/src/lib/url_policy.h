// Which addresses the shell hands to the system's default handler: web
// pages, mail and phone links. Anything else (file:, javascript:, custom
// schemes that start programs) is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::shell {

// The URL when it may be opened with the system, else an error text.
base::Result<std::string> checkOpenableUrl(std::string_view url);

}  // namespace velmo::shell
