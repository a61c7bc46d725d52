// The account the process runs as, for the device facts the API reports.
#pragma once

#include <string>

// The first field of the account's passwd comment (gecos), its full name;
// the login name when that field is empty; "" when the account is unknown.
std::string GetFullUserName();
