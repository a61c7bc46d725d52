// Where the files installed beside the executable are found ("qvsync.lng",
// the tray's icons).
#pragma once

#include <string>

// The folder of the running executable, with its trailing slash ("" when
// the executable's path cannot be read).
std::string ProgramFolder();
