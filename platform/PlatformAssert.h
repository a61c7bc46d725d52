// Non-fatal assertions of the platform layer. The layer knows nothing above
// it, so the report goes through a hook the program installs at start-up (the
// foundation's assertion counter and log line); without one it is written
// to standard error.
#pragma once

using PlatformAssertHook = void (*)(const char* file, int line);
void set_platform_assert_hook(PlatformAssertHook hook);
PlatformAssertHook platform_assert_hook();

// Reports a failed expectation at file:line and returns; never aborts.
void platform_assert_failed(const char* file, int line);

#define platform_assert(cond)                                \
  do {                                                       \
    if (!(cond)) platform_assert_failed(__FILE__, __LINE__); \
  } while (0)
