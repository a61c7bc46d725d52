// Start at log-in on a desktop that follows the XDG autostart rules: the
// program starts with the session while its desktop entry exists.
#pragma once

#include <string>

// "$XDG_CONFIG_HOME/autostart/qvsync.desktop", else the same below
// "$HOME/.config"; "" when neither variable is set.
std::string AutoStartFilePath();
// Whether that entry exists as a regular file.
bool IsAutoStartEnabled();
// Writes the entry, starting this executable with "--minimized", or removes
// it. True when the entry is as asked afterwards (removing an absent entry
// is true).
bool SetAutoStartEnabled(bool enabled);

// One argument of an entry's Exec line, quoted so that it stays one
// argument and holds no field code.
std::string DesktopEntryQuote(const std::string& argument);
