// Relay record header (see RelayRecord.h).
#include "sync/RelayRecord.h"

#include <cstring>

void relay_record::WriteHeader(uint8_t out[kHeaderSize], uint8_t type, const uint8_t peer[20],
                               uint32_t channel, size_t payload) {
  size_t total = kHeaderSize + payload;
  out[0] = static_cast<uint8_t>(total >> 8);
  out[1] = static_cast<uint8_t>(total);
  out[2] = LengthRecordReader::kVersion;
  out[3] = type;
  memset(out + 4, 0, 6);
  memcpy(out + kPeerAt, peer, 20);
  out[30] = static_cast<uint8_t>(channel >> 24);
  out[31] = static_cast<uint8_t>(channel >> 16);
  out[32] = static_cast<uint8_t>(channel >> 8);
  out[33] = static_cast<uint8_t>(channel);
}
