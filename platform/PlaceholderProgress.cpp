// The shell's placeholder services (see PlaceholderProgress.h).
#include "platform/PlaceholderProgress.h"

#include <mutex>
#include <shared_mutex>

namespace {
// Calls share the lock, so that a clearing waits for the calls in flight.
std::shared_mutex& handler_mutex() {
  static std::shared_mutex m;
  return m;
}
PlaceholderProgressHandler g_handler = nullptr;
}  // namespace

bool ArePlaceholdersUnsupported() { return false; }

void SetPlaceholderProgressHandler(PlaceholderProgressHandler handler) {
  std::unique_lock<std::shared_mutex> lock(handler_mutex());
  g_handler = handler;
}

PlaceholderProgressHandler placeholder_progress_handler() {
  std::shared_lock<std::shared_mutex> lock(handler_mutex());
  return g_handler;
}

void SetPlaceholderProgress(const char* path, int percent) {
  std::shared_lock<std::shared_mutex> lock(handler_mutex());
  if (g_handler && path) g_handler(path, percent);
}
