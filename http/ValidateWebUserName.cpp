// The web-interface login name must not be empty.
#include "http/ValidateWebUserName.h"

int ValidateWebUserName(const char* text) { return text && *text ? 0 : 2; }
