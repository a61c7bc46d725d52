// The application core's part of a change of network: it registers with the
// network state what the network layer cannot reach itself (multicast
// sockets, network settings, the running folders).
#pragma once

#include "net/NetworkState.h"

class SyncManager;

// Registers the steps for this manager (the start-up wiring does it once).
void install_network_change_hooks(SyncManager* manager);

// The core step, with no lock held on entry: under the core lock and then the
// network lock every folder stops, every discovery peer expires and every
// broadcast count goes to zero, every tracker registration goes, warning 12
// follows the kind, and unless there is no network the folders start again.
// Nothing happens once the manager shuts down.
void apply_network_change_to_core(SyncManager& manager, NetworkKind kind);
