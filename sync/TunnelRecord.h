// The records a tunnel's byte stream is cut into: an 8-byte header (total
// length big-endian, version 1, type, channel id big-endian) and up to 1400
// payload bytes. The reader takes the stream in pieces of any size and
// refuses a header whose length or version cannot be a record; it knows
// nothing of channels or sockets, so it can be fed any bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tunnel_record {

constexpr size_t kHeaderSize = 8;
// A reader accepts records of 8 to 1499 bytes in all; a sender puts at most
// 1400 payload bytes into one.
constexpr size_t kMaxTotal = 1499;
constexpr size_t kMaxPayload = 1400;
constexpr uint8_t kVersion = 1;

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

class TunnelRecordReader {
 public:
  enum Result { kNeedMore, kRecord, kBad };

  // Takes bytes of the stream for the record in progress and sets *used to
  // how many it took. kRecord: a whole record is ready (read it through the
  // accessors before the next call); kNeedMore: every byte was taken and
  // the record is not complete; kBad: the header announces a length
  // outside 8..1499 or another version, and the stream cannot go on.
  Result Take(const uint8_t* data, size_t len, size_t* used);

  uint8_t type() const { return type_; }
  uint32_t channel() const { return channel_; }
  // The payload of the ready record; it points into the bytes last given to
  // Take when they held the whole record, so it stays valid only as long as
  // they do.
  const uint8_t* payload() const { return payload_; }
  size_t payload_size() const { return payload_size_; }
  // Bytes of the record in progress held so far (0 between records).
  size_t pending() const { return have_; }

 private:
  bool ReadHeader(const uint8_t* header);

  uint8_t record_[tunnel_record::kMaxTotal];
  size_t have_ = 0;
  size_t total_ = 0;
  uint8_t type_ = 0;
  uint32_t channel_ = 0;
  const uint8_t* payload_ = nullptr;
  size_t payload_size_ = 0;
};
