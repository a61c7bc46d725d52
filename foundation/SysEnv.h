// The process and its environment: resource limits, environment variables,
// the system language, the current directory, the executable's path and
// system error texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

// Raises the soft limit of open descriptors to the hard limit, but at most
// 8192. The new limit, or -1 when it cannot be read or set.
int64_t raise_open_file_limit();
// The soft file-size limit in bytes; INT64_MAX when unlimited; -2 when it
// cannot be read.
int64_t get_max_file_size();

// The value of an environment variable, empty when unset.
qstring get_env(const char* name);
// Fixed on this platform: the user's languages come from the shell.
const char* get_system_language();  // "en"
const char* get_system_country();   // "us"
// Writes "Sync" (cut to the buffer).
void get_default_folder_name(char* buffer, size_t size);

// The current directory as a heap text (free()), or null.
char* get_current_directory();
// Formats the running executable's path into the buffer ("%S") and returns its
// length. `module` must be null (otherwise reported, errno ENOSYS, 0). A path
// that fills the buffer is cut, NUL-terminated, and errno is ENOBUFS.
size_t get_executable_path(const void* module, char* buffer, size_t size);
// The system's message for an error number, cut to the buffer.
void strerror_copy(int error, char* buffer, size_t size);
