// Relay record header (see RelayRecord.h).
#include "sync/RelayRecord.h"

#include <cstring>

void relay_record::WriteHeader(uint8_t out[kHeaderSize], uint8_t type, const uint8_t peer[20], uint32_t channel,
                               size_t payload) {
  // The length counts header plus payload (1400 bytes gives 1434); then bytes 4 to 9 are zeroed,
  // up to the peer id.
  record_put_start(out, kHeaderSize + payload, type);
  memset(out + 4, 0, 6);
  memcpy(out + kPeerAt, peer, 20);
  store_be32(out + kChannelAt, channel);
}
