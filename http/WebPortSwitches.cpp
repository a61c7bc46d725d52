// The web port's switches (see WebPortSwitches.h).
#include "http/WebPortSwitches.h"

#include <atomic>

namespace {

// Plain atomic loads and stores let any thread read or flip a switch without a lock; both start
// false until a setter runs.
std::atomic<bool> g_route_all{false};
std::atomic<bool> g_pairing{false};

}  // namespace

bool http_route_all_to_web() { return g_route_all.load(); }
void http_set_route_all_to_web(bool on) { g_route_all.store(on); }
bool http_pairing_allowed() { return g_pairing.load(); }
void http_set_pairing_allowed(bool on) { g_pairing.store(on); }
