// The installed version-1 method table (see ApiV1Methods.h).
#include "http/ApiV1Methods.h"

#include <mutex>

#include "foundation/strfmt.h"

namespace {

std::mutex g_mutex;
// Both function pointers are null until set_api_v1_methods runs; every read and write goes through
// g_mutex.
ApiV1Methods g_methods;

}  // namespace

void set_api_v1_methods(const ApiV1Methods& methods) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_methods = methods;
}

// Returns a copy, so callers call through it without holding the lock.
ApiV1Methods api_v1_methods() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_methods;
}

qstring api_v1_error_text(int code, const char* method) {
  switch (code) {
    case 1: return "Invalid API method name or format.";
    case 2:
      // A null or empty method name gives the text without it.
      if (!method || !*method) return "Specify all the required parameters";
      return string_fmt("Specify all the required parameters for %s.", method);
    case 3: return "Invalid parameter";
    default: return "Unknown error";
  }
}
