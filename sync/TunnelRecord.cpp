// Tunnel record header (see TunnelRecord.h).
#include "sync/TunnelRecord.h"

using namespace tunnel_record;

void tunnel_record::WriteHeader(uint8_t out[kHeaderSize], uint8_t type, uint32_t channel, size_t payload) {
  // The length passed counts the header too, so a 1400-byte payload gives a total of 1408.
  record_put_start(out, kHeaderSize + payload, type);
  // The channel id fills the header's last four bytes, big-endian.
  store_be32(out + 4, channel);
}
