// The computer's name as the system knows it: the default device name on a
// first start.
#pragma once

#include <string>

// The host name; "" when the system cannot tell.
std::string GetComputerName();
