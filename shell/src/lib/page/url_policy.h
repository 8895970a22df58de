// What the window shows and what it hands to the system.
//
// The window shows only the app: a main-frame navigation to anywhere else,
// however it comes (a script, a form, a dropped file or link, a reload), is
// refused; a followed link or a new window's address is offered to the
// system's default handler instead, which opens only web pages, mail and
// phone links. Anything else (file:, javascript:, custom schemes that start
// programs) is refused.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::shell {

// The URL when it may be opened with the system, else an error text. A
// mailto: link loses its attachment parameters on the way.
base::Result<std::string> checkOpenableUrl(std::string_view url);

// True when `uri` is a page of `origin` ("velmo://localhost"). The origin
// must end where the path starts: velmo://localhost.evil/ is another host.
bool isWithinOrigin(std::string_view uri, std::string_view origin);

enum class NavigationKind { LinkClick, FormSubmission, BackForward, Reload, Other };

enum class NavigationVerdict {
  Allow,           // load it in the window
  OpenWithSystem,  // refuse it here, offer it to checkOpenableUrl and the system
  Refuse,          // refuse it, nothing else
};

// `appOrigins`: the origins whose pages are the app's. `newWindow`: the page
// asked for another window (a link with a target, window.open).
NavigationVerdict decideNavigation(std::string_view uri, NavigationKind kind, bool newWindow,
                                   std::span<const std::string> appOrigins);

}  // namespace velmo::shell
