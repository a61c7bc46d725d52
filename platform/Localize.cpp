// Translation of English texts through the shell's dictionary, then the
// core's language table; without either every text stands for itself.
#include "platform/Localize.h"

#include <atomic>

namespace {
std::atomic<LocalizeSource> g_source{nullptr};
std::atomic<LocalizeSource> g_overlay{nullptr};
}  // namespace

void set_localize_source(LocalizeSource source) { g_source.store(source, std::memory_order_release); }

void set_localize_overlay(LocalizeSource overlay) { g_overlay.store(overlay, std::memory_order_release); }

const char* LocalizeString(const char* english) {
  if (!english) return english;
  LocalizeSource overlay = g_overlay.load(std::memory_order_acquire);
  if (overlay) {
    if (const char* t = overlay(english)) return t;
  }
  LocalizeSource source = g_source.load(std::memory_order_acquire);
  if (!source || !english) return english;
  const char* t = source(english);
  return t ? t : english;
}
