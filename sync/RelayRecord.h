// The records of a relay connection, in both directions: a 34-byte header
// (total length big-endian, version 1, type, six zero bytes, the 20-byte id
// of the channel's far end, or the sender's own in a register record, and
// the channel id big-endian), then up to 1400 payload bytes in data records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/ByteUtil.h"
#include "sync/LengthRecordReader.h"

namespace relay_record {

constexpr size_t kHeaderSize = 34;
constexpr size_t kPeerAt = 10;
constexpr size_t kChannelAt = 30;
constexpr size_t kMaxPayload = 1400;

enum Type : uint8_t {
  kRegister = 1,
  kConnect = 2,
  kAccept = 3,
  kData = 4,
  kClose = 5,
};

// Writes the header of a record carrying `payload` bytes.
void WriteHeader(uint8_t out[kHeaderSize], uint8_t type, const uint8_t peer[20], uint32_t channel, size_t payload);

}  // namespace relay_record

// The relay connection's reader: records of 34 to 1499 bytes.
class RelayRecordReader : public LengthRecordReader {
 public:
  RelayRecordReader() : LengthRecordReader(relay_record::kHeaderSize) {}
  const uint8_t* peer() const { return header() + relay_record::kPeerAt; }
  uint32_t channel() const { return load_be32(header() + relay_record::kChannelAt); }
};
