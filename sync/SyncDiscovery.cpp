// Local discovery entry points of the core (see SyncDiscovery.h). No local
// discovery object exists yet, so packets find no taker.
#include "sync/SyncDiscovery.h"

bool SyncDiscovery::DispatchPacket(const BencEntity&, const SockAddr&) { return false; }

void SyncDiscovery::TickAll() {}

void SyncDiscovery::SetupMulticastMembership() {}
