// The request to write the core state file soon (see StateSaveRequest.h).
#include "runtime/StateSaveRequest.h"

#include <atomic>

namespace {
std::atomic<bool> g_requested{false};
}  // namespace

void RequestStateSave() { g_requested.store(true); }

bool TakeStateSaveRequest() { return g_requested.exchange(false); }
