// Small desktop configuration files (user folders, bookmarks, autostart
// entries): read whole under a size bound, and replaced in one step so a
// reader never sees half a file.
#pragma once

#include <cstddef>
#include <string>

// The file's bytes when it is a regular file of at most `limit` bytes.
// False (errno set; ENOENT when it is not there, EFBIG when it is larger).
bool read_text_file(const std::string& path, size_t limit, std::string* out);

// Writes `text` to "<path>.tmp" (made afresh with `mode` less the umask),
// flushes it and renames it over `path`, creating the missing folders of the
// path (0700). False, with the old file untouched, on any failure.
bool replace_text_file(const std::string& path, const std::string& text, unsigned mode = 0644);

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute,
// else "$HOME/.config"; "" when neither gives one.
std::string user_config_dir();
