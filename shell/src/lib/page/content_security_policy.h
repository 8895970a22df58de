// The page's content security policy, sent as a response header with every
// document the app scheme serves (a header cannot be dropped by the page the
// way a <meta> could be edited).
#pragma once

#include <string>

namespace velmo::shell {

std::string contentSecurityPolicy();

}  // namespace velmo::shell
