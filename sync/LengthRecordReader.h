// The reader of record streams whose records start with their own total
// length (2 bytes, big-endian), a version byte and a type byte: tunnels and
// relay connections cut their streams so, with headers of their own sizes.
// It takes the stream in pieces of any size, reads each record only as far
// as its length, and refuses a header whose length or version cannot be a
// record; it knows nothing of channels or sockets, so it can be fed any
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

class LengthRecordReader {
 public:
  enum Result { kNeedMore, kRecord, kBad };

  // A record holds at most this many bytes in all, header included.
  static constexpr size_t kMaxTotal = 1499;
  static constexpr uint8_t kVersion = 1;

  // `header_size`: the shortest record, its header alone (at most 64).
  explicit LengthRecordReader(size_t header_size) : header_size_(header_size) {}

  // Takes bytes of the stream for the record in progress and sets *used to
  // how many it took. kRecord: a whole record is ready (read it through the
  // accessors before the next call); kNeedMore: every byte was taken and
  // the record is not complete; kBad: the header announces a length outside
  // header size..1499 or another version, and the stream cannot go on.
  Result Take(const uint8_t* data, size_t len, size_t* used);

  // The ready record's header; like the payload it may point into the
  // bytes last given to Take.
  const uint8_t* header() const { return header_; }
  uint8_t type() const { return header_ ? header_[3] : 0; }
  // The payload of the ready record; it points into the bytes last given to
  // Take when they held the whole record, so it stays valid only as long as
  // they do.
  const uint8_t* payload() const { return payload_; }
  size_t payload_size() const { return payload_size_; }
  // Bytes of the record in progress held so far (0 between records).
  size_t pending() const { return have_; }

 private:
  bool ReadLength(const uint8_t* header);
  Result Ready(const uint8_t* record);

  size_t header_size_;
  uint8_t record_[kMaxTotal];
  size_t have_ = 0;
  size_t total_ = 0;
  const uint8_t* header_ = nullptr;
  const uint8_t* payload_ = nullptr;
  size_t payload_size_ = 0;
};

// The first four bytes of every record: its total length, the version and
// its type.
inline void record_put_start(uint8_t* out, size_t total, uint8_t type) {
  out[0] = static_cast<uint8_t>(total >> 8);
  out[1] = static_cast<uint8_t>(total);
  out[2] = LengthRecordReader::kVersion;
  out[3] = type;
}
