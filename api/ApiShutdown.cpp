// The API's quit after its answer (see ApiShutdown.h).
#include "api/ApiShutdown.h"

#include <atomic>

#include "core/ApplicationControl.h"

namespace ApiShutdown {

namespace {
// Turns left; 0: not armed.
std::atomic<int> g_turns{0};
}  // namespace

void Arm() {
  int expected = 0;
  g_turns.compare_exchange_strong(expected, kTurns);
}

bool Armed() { return g_turns.load() > 0; }

void TurnHook(void*, bool, uint32_t) {
  int left = g_turns.load();
  if (left <= 0) return;
  if (g_turns.fetch_sub(1) == 1) TerminateApplication(0, "");
}

}  // namespace ApiShutdown
