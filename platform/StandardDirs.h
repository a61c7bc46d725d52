// The user's standard folders: home, temporary, and the XDG user folders
// ("user-dirs.dirs") for documents, videos, music, downloads, pictures and
// the desktop.
#pragma once

#include <map>
#include <string>
#include <string_view>

// $HOME, else the account's home folder; "" when neither is known.
std::string GetHomeDirectory();
// $TMPDIR when it is absolute, else "/tmp/"; always ending with "/".
std::string GetTempDirectory();

// The folder of an index: 0 the users folder ("/home"), 1 documents, 2
// videos, 3 music, 4 downloads, 5 pictures, 6 desktop; "" for any other
// index and for a folder the user folders file does not name.
std::string GetStandardDirectory(int index);
// The downloads folder; without an entry for it, a non-fatal assertion and
// the home folder joined with the translation of "Downloads".
std::string GetDownloadsDirectory();

// "$XDG_CONFIG_HOME/user-dirs.dirs", else below "$HOME/.config"; "" when
// neither is known.
std::string UserDirsFilePath();
// The entries of a user folders file: name ("XDG_DOWNLOAD_DIR") -> absolute
// path. Values are "$HOME/..." or absolute in double quotes, with backslash
// escapes; any other line, a value naming the home folder itself (a disabled
// folder) and a relative value are skipped. A later entry replaces an
// earlier one.
std::map<std::string, std::string> ParseUserDirs(std::string_view text, const std::string& home);
