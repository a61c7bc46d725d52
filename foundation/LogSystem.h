// The few file services that logging, debug options and journals call:
// directory listing by wildcard, file times and sizes, small whole-file reads
// and writes. Kept in one place so the callers stay small.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/templates.h"

namespace logsys {

// Names (without directory) of the entries of a directory that match a
// wildcard pattern ("*" and "?"), "." and ".." excluded.
std::vector<qstring> list_matching(const char* directory, const char* pattern);
bool wildcard_match(const char* pattern, const char* text);

bool file_mtime(const char* path, int64_t* mtime);
bool file_size(const char* path, int64_t* size);
bool is_regular_file(const char* path);
bool path_exists(const char* path);
// Reads a whole file of at most max_bytes; false when it is missing,
// unreadable or longer.
bool read_small_file(const char* path, size_t max_bytes, qstring* out, size_t* length);
// Creates or replaces a file with the given bytes (permissions 0600).
bool save_file(const char* path, const void* bytes, size_t length);
// An environment variable, empty when unset.
qstring get_env(const char* name);

}  // namespace logsys
