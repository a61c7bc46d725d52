// The quit of both API versions: the answer to the request goes out first,
// then the process ends in order with exit code 0. Arming leaves a few turns
// of the network loop (the answer is written in the request's own turn and
// sent in the next) before the shutdown is asked for.
#pragma once

#include <cstdint>

namespace ApiShutdown {

// Turns of the network loop between arming and the shutdown request.
constexpr int kTurns = 3;

// Asks for the shutdown with exit code 0 once kTurns turns have run.
void Arm();
bool Armed();
// Network-loop turn hook (network lock held).
void TurnHook(void* context, bool second_tick, uint32_t elapsed_ms);

}  // namespace ApiShutdown
