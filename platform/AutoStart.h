// Start at log-in on a desktop that follows the XDG autostart rules: the
// program starts with the session while its desktop entry exists.
#pragma once

#include <string>
#include <vector>

// "$XDG_CONFIG_HOME/autostart/qvsync.desktop", else the same below
// "$HOME/.config"; "" when neither variable is set.
std::string AutoStartFilePath();
// Whether that entry exists as a regular file.
bool IsAutoStartEnabled();
// Writes the entry, starting this executable with the arguments of
// SetAutoStartArguments and "--minimized", or removes it. True when the
// entry is as asked afterwards (removing an absent entry is true).
bool SetAutoStartEnabled(bool enabled);
// The arguments that choose this device (its configuration file and
// storage folder, as absolute paths), set once the start has settled them:
// a start at log-in then starts the device that wrote the entry. None by
// default.
void SetAutoStartArguments(const std::vector<std::string>& arguments);

// One argument of an entry's Exec line, quoted so that it stays one
// argument and holds no field code.
std::string DesktopEntryQuote(const std::string& argument);
