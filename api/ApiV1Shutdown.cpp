// The version-1 "shutdown": the answer is written in the request's own turn
// of the network loop and sent in the next, so the core's shutdown message
// is posted only a few turns after the method armed it.
#include <atomic>

#include "api/ApiV1Handlers.h"
#include "runtime/CoreMessageQueue.h"

namespace apiv1 {
namespace {

constexpr int kTurns = 3;
// Turns left before the message; 0: not armed.
std::atomic<int> g_turns{0};

}  // namespace

void ArmShutdown() {
  int expected = 0;
  g_turns.compare_exchange_strong(expected, kTurns);
}

void ShutdownTurnHook(void*, bool, uint32_t) {
  if (g_turns.load() <= 0) return;
  if (g_turns.fetch_sub(1) == 1) PostShutdownMessage();
}

}  // namespace apiv1
