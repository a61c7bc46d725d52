// Non-fatal platform assertions through the installed hook.
#include "platform/PlatformAssert.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<PlatformAssertHook> g_hook{nullptr};
}  // namespace

void set_platform_assert_hook(PlatformAssertHook hook) { g_hook.store(hook); }

PlatformAssertHook platform_assert_hook() { return g_hook.load(); }

void platform_assert_failed(const char* file, int line) {
  // The hook is read once, so a hook installed concurrently cannot change between the test and the
  // call.
  PlatformAssertHook hook = g_hook.load();
  if (hook) {
    hook(file, line);
    return;
  }
  // Without a hook the report goes to standard error, and the caller still continues.
  fprintf(stderr, "assertion failed at %s:%d\n", file, line);
}
