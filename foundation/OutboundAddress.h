// Whether a configured base address of an outside service (statistics,
// updates, feedback, messages) may be used. An https base always may: the
// HTTP client checks the certificate chain and the host name. A plain-http
// base carries the device's data readable on the way, so it is used only for
// a loopback host, or when "allow_plain_http" says so. Any other scheme, or a
// text without a host, is never used.
#pragma once

#include "foundation/templates.h"

bool outbound_base_allowed(const char* base);

// The host of a base address ("scheme://[user@]host[:port][/...]"), without
// brackets around an IPv6 literal; empty when there is none.
qstring outbound_base_host(const char* base);
