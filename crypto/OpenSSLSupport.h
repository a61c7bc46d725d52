// What every TLS user here shares of OpenSSL: its one-time set-up and the
// text of its queued errors for log lines.
#pragma once

#include "foundation/templates.h"

// Initialises the library once per process (any thread).
void openssl_init_once();
// Every queued OpenSSL error, oldest first, joined by "; "; empties the
// queue. "" when none is queued.
qstring openssl_error_text();
