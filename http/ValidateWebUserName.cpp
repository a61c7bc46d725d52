// The web-interface login name must not be empty, nor hold a colon: a
// browser's log-in ends the name at its first colon, so no one could log in.
#include "http/ValidateWebUserName.h"

#include <cstring>

int ValidateWebUserName(const char* text) { return text && *text && !strchr(text, ':') ? 0 : 2; }
