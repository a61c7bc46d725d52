// Datagram framing (see SyncPacket.h). The packet magic comes with the
// discovery protocol; until then no datagram is recognised as ours.
#include "sync/SyncPacket.h"

int CheckPacketMagic(const void*, size_t) { return 0; }

bool ParsePacket(const void*, size_t, BencEntity*) { return false; }
