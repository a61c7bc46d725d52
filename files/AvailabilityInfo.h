// The availability summary: a compact bit stream that says, for every entry
// of a folder's tree in pre-order, how many of its pieces a device has. Its
// hash is the "have_pieces_hash" peers compare; the stream is what they
// exchange. Version 1 codes each entry in 2 bits plus an optional count,
// version 2 in one byte plus an optional count and marks excluded entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

// One decoded record; `valid` is false past the end or for an unknown code.
struct AvailabilityRecord {
  bool valid = false;
  bool excluded = false;
  bool complete = false;
  uint32_t have_count = 0;
};

class AvailabilityInfo {
 public:
  virtual ~AvailabilityInfo() = default;
  virtual int Version() const = 0;
  // Decodes the record at the read position and moves past it.
  virtual AvailabilityRecord ReadNext() = 0;
  // Appends the record of an entry with `pieces` pieces of which `have` are
  // here; `excluded`: not selected for download or ignored.
  virtual void WriteRecord(uint64_t pieces, uint64_t have, bool excluded) = 0;

  // SHA-1 of the tree hash followed by the stream bytes.
  void Hash(uint8_t out[20]) const;
  // Empties the stream and sets the tree hash it describes.
  void Reset(const uint8_t tree_hash[20]);
  // Takes over another summary's stream, positions and tree hash.
  void CopyFrom(const AvailabilityInfo& other);

  const Vector<uint8_t>& Stream() const { return stream_; }
  uint64_t WritePosition() const { return write_position_; }
  uint64_t ReadPosition() const { return read_position_; }
  const uint8_t* TreeHash() const { return tree_hash_; }

 protected:
  // An empty summary (4096 bytes reserved) of the tree with this hash.
  explicit AvailabilityInfo(const uint8_t tree_hash[20]);
  // A summary received from a peer, read from the start.
  AvailabilityInfo(const uint8_t tree_hash[20], const uint8_t* bytes, size_t length);

  void WriteCode2(uint32_t code);
  void WriteCode8(uint32_t code);
  void Write16(uint32_t value);
  uint64_t BitsLeft() const { return write_position_ - read_position_; }
  uint32_t ReadCode2();
  uint32_t ReadCode8();
  uint32_t Read16();
  // A count as its low and high 16 bits; the reader leaves the record invalid
  // when fewer than 32 bits are left.
  void WriteCount32(uint64_t count);
  void ReadCount32(AvailabilityRecord* record);

  Vector<uint8_t> stream_;  // bits from the least significant bit of each byte up
  uint64_t write_position_ = 0;
  uint64_t read_position_ = 0;
  uint8_t tree_hash_[20] = {};
};

class AvailabilityInfo_v1 : public AvailabilityInfo {
 public:
  explicit AvailabilityInfo_v1(const uint8_t tree_hash[20]) : AvailabilityInfo(tree_hash) {}
  AvailabilityInfo_v1(const uint8_t tree_hash[20], const uint8_t* bytes, size_t length)
      : AvailabilityInfo(tree_hash, bytes, length) {}
  int Version() const override { return 1; }
  AvailabilityRecord ReadNext() override;
  // 3: all pieces here (also no pieces at all); 0: none; 1 and a 16-bit
  // count; 2 and the count's low and high 16 bits.
  void WriteRecord(uint64_t pieces, uint64_t have, bool excluded) override;
};

class AvailabilityInfo_v2 : public AvailabilityInfo {
 public:
  explicit AvailabilityInfo_v2(const uint8_t tree_hash[20]) : AvailabilityInfo(tree_hash) {}
  AvailabilityInfo_v2(const uint8_t tree_hash[20], const uint8_t* bytes, size_t length)
      : AvailabilityInfo(tree_hash, bytes, length) {}
  int Version() const override { return 2; }
  AvailabilityRecord ReadNext() override;
  // 3: excluded; 0: complete; 2 and the count's low and high 16 bits; 1: none.
  void WriteRecord(uint64_t pieces, uint64_t have, bool excluded) override;
};
