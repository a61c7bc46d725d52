// Writing and reading the availability bit streams. A stream received from a
// peer is read only as far as its bytes go: every field is checked against
// the bits left before it is read.
#include "files/AvailabilityInfo.h"

#include <cstring>

#include "foundation/hashes.h"

namespace {

// Holds availability records as a bit stream filled from the low bits of each byte up, plus a
// 20-byte tree hash, with separate write and read cursors counted in bits. Version 1 packs each
// record as a 2-bit code, optionally followed by a 16- or 32-bit count; version 2 uses whole-byte
// codes. Records are read in the order written, and ReadNext returns an invalid record once the
// bits run out. Hash covers the tree hash, then the stream bytes.
constexpr uint64_t kReserve = 4096;

}  // namespace

AvailabilityInfo::AvailabilityInfo(const uint8_t tree_hash[20]) {
  memcpy(tree_hash_, tree_hash, 20);
  stream_.reserve(kReserve);
}

// The received bytes are wrapped whole, with the write position set to their end in bits (3 bytes
// give 24).
AvailabilityInfo::AvailabilityInfo(const uint8_t tree_hash[20], const uint8_t* bytes, size_t length) {
  memcpy(tree_hash_, tree_hash, 20);
  stream_.append(bytes, static_cast<int64_t>(length));
  write_position_ = static_cast<uint64_t>(length) * 8;
}

void AvailabilityInfo::Hash(uint8_t out[20]) const {
  SHA1Hasher h;
  h.update(tree_hash_, 20);
  h.update(stream_.begin(), static_cast<size_t>(stream_.size()));
  memcpy(out, h.finish(), 20);
}

void AvailabilityInfo::Reset(const uint8_t tree_hash[20]) {
  memcpy(tree_hash_, tree_hash, 20);
  stream_.clear();
  write_position_ = read_position_ = 0;
}

void AvailabilityInfo::CopyFrom(const AvailabilityInfo& other) {
  stream_ = other.stream_;
  write_position_ = other.write_position_;
  read_position_ = other.read_position_;
  memcpy(tree_hash_, other.tree_hash_, 20);
}

// ---------------------------------------------------------------------------
// Bit fields

void AvailabilityInfo::WriteCode2(uint32_t code) {
  // Codes pack four to a byte; a new byte is added only at a byte boundary.
  qv_assert(write_position_ % 2 == 0);
  uint32_t shift = write_position_ % 8;
  if (shift == 0) stream_.push_back(0);
  // Example: codes 3 then 1 give the byte 3 | (1 << 2) = 7.
  stream_.back() = static_cast<uint8_t>(stream_.back() | ((code & 3) << shift));
  write_position_ += 2;
}

void AvailabilityInfo::WriteCode8(uint32_t code) {
  qv_assert(write_position_ % 8 == 0);
  stream_.push_back(static_cast<uint8_t>(code));
  // Requires byte alignment, so every version 2 position stays a multiple of 8.
  write_position_ = static_cast<uint64_t>(stream_.size()) * 8;
}

void AvailabilityInfo::Write16(uint32_t value) {
  uint32_t shift = write_position_ % 8;
  value &= 0xFFFF;
  if (shift == 0) {
    stream_.push_back(static_cast<uint8_t>(value));
    stream_.push_back(static_cast<uint8_t>(value >> 8));
  } else {
    // The free upper bits of the last byte take the low bits of the value.
    stream_.back() = static_cast<uint8_t>(stream_.back() | (value << shift));
    // With shift 2, the old byte takes the value's low 6 bits, and value >> 6 fills one byte and 2
    // bits of another. That leaves 6 free bits for the next field.
    uint32_t rest = value >> (8 - shift);
    stream_.push_back(static_cast<uint8_t>(rest));
    stream_.push_back(static_cast<uint8_t>(rest >> 8));
  }
  write_position_ += 16;
}

uint32_t AvailabilityInfo::ReadCode2() {
  qv_assert(read_position_ % 2 == 0);
  // Mirrors WriteCode2 by taking the code from the current byte's low bits up.
  uint8_t byte = stream_[static_cast<int64_t>(read_position_ / 8)];
  uint32_t code = (byte >> (read_position_ % 8)) & 3;
  read_position_ += 2;
  return code;
}

uint32_t AvailabilityInfo::ReadCode8() {
  qv_assert(read_position_ % 8 == 0);
  uint32_t code = stream_[static_cast<int64_t>(read_position_ / 8)];
  read_position_ += 8;
  return code;
}

uint32_t AvailabilityInfo::Read16() {
  // Callers have checked that 16 bits are left, so every byte touched here
  // lies inside the stream.
  int64_t at = static_cast<int64_t>(read_position_ / 8);
  uint32_t shift = read_position_ % 8;
  uint32_t value;
  if (shift == 0) {
    value = stream_[at] | (static_cast<uint32_t>(stream_[at + 1]) << 8);
  } else {
    // With shift 2, the three bytes give 6 + 8 + 2 bits; the final mask drops the extra high bits.
    value = (static_cast<uint32_t>(stream_[at]) >> shift) | (static_cast<uint32_t>(stream_[at + 1]) << (8 - shift)) |
            (static_cast<uint32_t>(stream_[at + 2]) << (16 - shift));
  }
  read_position_ += 16;
  return value & 0xFFFF;
}

void AvailabilityInfo::WriteCount32(uint64_t count) {
  // Written low half first as two 16-bit fields, so the count need not be byte aligned. Only the
  // low 32 bits are kept.
  Write16(static_cast<uint32_t>(count));
  Write16(static_cast<uint32_t>(count >> 16));
}

void AvailabilityInfo::ReadCount32(AvailabilityRecord* r) {
  // With too few bits left, the record stays invalid.
  if (BitsLeft() < 32) return;
  r->valid = true;
  r->have_count = Read16();
  r->have_count |= Read16() << 16;
}

// ---------------------------------------------------------------------------
// Version 1

void AvailabilityInfo_v1::WriteRecord(uint64_t pieces, uint64_t have, bool) {
  // A full entry is checked first, so an entry of 0 pieces writes code 3 (complete), not 0.
  if (have == pieces) {
    WriteCode2(3);
  } else if (have == 0) {
    WriteCode2(0);
  } else if (have < 0x10000) {
    WriteCode2(1);
    Write16(static_cast<uint32_t>(have));
  } else {
    WriteCode2(2);
    WriteCount32(have);
  }
}

AvailabilityRecord AvailabilityInfo_v1::ReadNext() {
  AvailabilityRecord r;
  if (BitsLeft() < 2) return r;
  switch (ReadCode2()) {
    case 3: r.valid = r.complete = true; break;
    case 0: r.valid = true; break;
    case 1:
      // If fewer than 16 bits are left, the record stays invalid, even though the code's 2 bits
      // were consumed.
      if (BitsLeft() >= 16) {
        r.valid = true;
        r.have_count = Read16();
      }
      break;
    default: ReadCount32(&r); break;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Version 2

void AvailabilityInfo_v2::WriteRecord(uint64_t pieces, uint64_t have, bool excluded) {
  // Exclusion comes before the counts. Here code 0 means complete, unlike version 1.
  if (excluded) {
    WriteCode8(3);
  } else if (have == pieces) {
    WriteCode8(0);
  } else if (have != 0) {
    // Every partial count takes 32 bits in version 2.
    WriteCode8(2);
    WriteCount32(have);
  } else {
    WriteCode8(1);
  }
}

AvailabilityRecord AvailabilityInfo_v2::ReadNext() {
  AvailabilityRecord r;
  if (BitsLeft() < 8) return r;
  switch (ReadCode8()) {
    case 0: r.valid = r.complete = true; break;
    case 1: r.valid = true; break;
    case 2: ReadCount32(&r); break;
    case 3: r.valid = r.excluded = true; break;
    // A code above 3 gives an invalid record after its byte is consumed.
    default: break;
  }
  return r;
}
