// The records a tunnel's byte stream is cut into: an 8-byte header (total
// length big-endian, version 1, type, channel id big-endian) and up to 1400
// payload bytes, read by a LengthRecordReader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/ByteUtil.h"
#include "sync/LengthRecordReader.h"

namespace tunnel_record {

constexpr size_t kHeaderSize = 8;
// A reader accepts records of 8 to 1499 bytes in all; a sender puts at most
// 1400 payload bytes into one.
constexpr size_t kMaxTotal = LengthRecordReader::kMaxTotal;
constexpr size_t kMaxPayload = 1400;

enum Type : uint8_t {
  kOpen = 1,
  kAccept = 2,
  kData = 3,
  kClose = 4,
  kKeepAlive = 5,
};

// Writes the header of a record carrying `payload` bytes.
void WriteHeader(uint8_t out[kHeaderSize], uint8_t type, uint32_t channel, size_t payload);

}  // namespace tunnel_record

// The tunnel's reader: records of 8 to 1499 bytes.
class TunnelRecordReader : public LengthRecordReader {
 public:
  TunnelRecordReader() : LengthRecordReader(tunnel_record::kHeaderSize) {}
  uint32_t channel() const { return header() ? load_be32(header() + 4) : 0; }
};
