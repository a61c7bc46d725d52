// What a desktop window may load: its pages come only from the interface
// (the "qvsyncui" scheme, or the "--uipath" folder when the interface is
// served from one). An http or https link the user follows opens in the
// desktop's browser instead; every other load is refused, so the window
// never loads anything from the network.
#pragma once

#include <string>

enum class NavigationVerdict {
  kAllow,        // load it in the window
  kOpenOutside,  // an http or https link: the desktop's browser opens it
  kRefuse,
};

// `ui_root` is the interface folder ("--uipath", with or without its
// trailing "/"), or "" when the interface comes from the archive.
NavigationVerdict DecideNavigation(const std::string& uri, const std::string& ui_root);

// Content blocker rules (WebKit's JSON form) that refuse every resource a
// page asks for except those of the interface: the same rule as
// DecideNavigation for images, scripts, styles, frames and requests.
std::string InterfaceOnlyContentRules(const std::string& ui_root);
