// Alternate streams of a file, kept as its extended attributes in the user
// namespace: stream N is attribute "user."N (a name that already begins with
// "user." is kept), and only "user." attributes are ever listed, read or
// written, whatever name a peer sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/templates.h"

// A stream name that can be stored: not empty, not "." or "..", no "/", and
// short enough for the system's attribute names. Every call below refuses
// other names with EINVAL.
bool stream_name_is_valid(const char* name);

// The stream names of `host` (the link itself when it is one): 0 or the error.
int stream_list(const char* host, std::vector<qstring>& names);
// The stream's length, or -1 with errno set (ENODATA when there is none).
int64_t stream_size(const char* host, const char* name);
// Reads up to `size` bytes of the stream: the count, or -1 with errno set.
int64_t stream_read(const char* host, const char* name, void* buffer, size_t size);
// Replaces the stream's content: 0 or the error number (E2BIG or ENOSPC when
// the file system does not take a value that large).
int stream_write(const char* host, const char* name, const void* bytes, size_t size);
// 0 or the error number.
int stream_remove(const char* host, const char* name);
