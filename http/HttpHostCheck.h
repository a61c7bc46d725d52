// The Host a request names, checked on a loopback listener: a web page on
// another site whose name is made to point at this machine (DNS rebinding)
// sends its own name, and is refused.
#pragma once

#include "foundation/templates.h"

// True off a loopback listener, for no Host, a loopback name or address,
// or the listen address itself.
bool http_host_allowed(const qstring& host);
