// Start at log-in on a desktop that follows the XDG autostart rules: the
// program starts with the session while its desktop entry exists.
#pragma once

#include <string>

// "$XDG_CONFIG_HOME/autostart/qvsync.desktop", else the same below
// "$HOME/.config"; "" when neither variable is set.
std::string AutoStartFilePath();
// Whether that entry exists as a regular file.
bool IsAutoStartEnabled();
