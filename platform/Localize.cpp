// Translation of English texts through the installed source (the core's
// language table); without one every text stands for itself.
#include "platform/Localize.h"

#include <atomic>

namespace {
std::atomic<LocalizeSource> g_source{nullptr};
}  // namespace

void set_localize_source(LocalizeSource source) {
  g_source.store(source, std::memory_order_release);
}

const char* LocalizeString(const char* english) {
  LocalizeSource source = g_source.load(std::memory_order_acquire);
  if (!source || !english) return english;
  const char* t = source(english);
  return t ? t : english;
}
