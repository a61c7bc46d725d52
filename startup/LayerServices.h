// The start-up wiring: every seam through which a lower layer calls a higher
// one (a function slot, a registered host, a transport's row) is set here and
// nowhere else in the product, and checked before the core starts, so that a
// seam left unset stops the start with its name instead of turning into a
// silent no-op.
#pragma once

#include <string>
#include <vector>

class SyncManager;

// Sets every seam; the manager is the process's (its hooks, the folder host,
// the sync thread's host). Calling it again changes nothing.
void install_layer_services(SyncManager& manager);

// The names of the seams a running daemon needs that are unset now, in a
// fixed order; empty when every one is set.
std::vector<std::string> unset_layer_services(SyncManager& manager);
