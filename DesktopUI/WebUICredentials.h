// Changing the web interface's log-in from the HTML interface: the user name
// and password that the browser's requests must carry.
#pragma once

#include <cstdint>

// Sets `webui.username` and the password's credential, saving the settings
// file; answers an error code (0 on success, see foundation/ErrorCodes.h):
// 504 for an empty user name with a password, 503 for an empty password
// unless the configuration allows empty ones, 502 when a credential is stored
// and `oldpwd` is not its password, or when none is stored and `oldpwd` is
// not empty, 2 when none is stored and the request is not from this machine
// (the first credentials are taken only from there).
int32_t SetWebUICredentials(const char* username, const char* oldpwd, const char* newpwd, bool from_loopback);
