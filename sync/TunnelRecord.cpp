// Tunnel record header (see TunnelRecord.h).
#include "sync/TunnelRecord.h"

using namespace tunnel_record;

void tunnel_record::WriteHeader(uint8_t out[kHeaderSize], uint8_t type, uint32_t channel,
                                size_t payload) {
  size_t total = kHeaderSize + payload;
  out[0] = static_cast<uint8_t>(total >> 8);
  out[1] = static_cast<uint8_t>(total);
  out[2] = kVersion;
  out[3] = type;
  out[4] = static_cast<uint8_t>(channel >> 24);
  out[5] = static_cast<uint8_t>(channel >> 16);
  out[6] = static_cast<uint8_t>(channel >> 8);
  out[7] = static_cast<uint8_t>(channel);
}

