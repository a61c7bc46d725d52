// The tagged binary record of the folder database: a 5-byte header ("1SFE"
// and a zero byte) followed by fields of a type code, a tag and a value, so a
// reader can skip a tag it does not know. The writer appends fields; the reader
// walks them and never reads past the record it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/templates.h"

namespace binary_record {

constexpr uint8_t kHeader[5] = {'1', 'S', 'F', 'E', 0};
constexpr size_t kHeaderSize = sizeof kHeader;

// Value codes: 1 length-prefixed bytes, 2/3/4/5 fixed 1/2/4/8 bytes.
enum Code : uint8_t { kBytes = 1, kU8 = 2, kU16 = 3, kU32 = 4, kU64 = 5 };

// True when the bytes begin with the header.
bool HasHeader(const uint8_t* bytes, size_t length);

}  // namespace binary_record

class BinaryRecordWriter {
 public:
  // Appends to `out` (the caller writes the header first when it wants one).
  explicit BinaryRecordWriter(Vector<uint8_t>& out) : out_(out) {}
  void WriteHeader() { out_.append(binary_record::kHeader, binary_record::kHeaderSize); }
  // Code 1: a 32-bit little-endian length, then the bytes.
  void WriteBytes(uint8_t tag, const void* bytes, size_t length);
  // Code and tag, then the value bytes as given.
  void WriteValue(uint8_t code, uint8_t tag, const void* bytes, size_t width);
  void WriteU8(uint8_t tag, uint8_t v) { WriteValue(binary_record::kU8, tag, &v, 1); }
  void WriteU32(uint8_t tag, uint32_t v);
  void WriteU64(uint8_t tag, uint64_t v);

 private:
  Vector<uint8_t>& out_;
};

class BinarySerializer {
 public:
  // Walks the fields of [bytes, bytes + length) (header already skipped).
  BinarySerializer(const uint8_t* bytes, size_t length) : pos_(bytes), end_(bytes + length) {}
  // The next field; false at the end, and (logged) for a field that does not
  // fit in what is left or has a code this reader does not know.
  bool ParseNext(uint8_t* tag);

  uint8_t code() const { return code_; }
  const uint8_t* value() const { return value_; }
  size_t length() const { return length_; }

  // Code 1 of exactly `expected` bytes, copied to dest; false otherwise (the
  // destination unchanged).
  bool ReadFixedBytes(void* dest, size_t expected) const;
  bool ReadHash(uint8_t out[20]) const { return ReadFixedBytes(out, 20); }
  // Code 1 as text (cut at a zero byte) or as bytes; false for another code.
  bool ReadString(qstring& out) const;
  bool ReadByteVector(Vector<uint8_t>& out) const;
  // A little-endian integer of `width` bytes; false when the field holds
  // fewer. A code other than `expected` is reported and read from its first
  // bytes.
  bool ReadUnsigned(uint8_t expected, size_t width, uint64_t* out) const;

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
  uint8_t code_ = 0;
  const uint8_t* value_ = nullptr;
  size_t length_ = 0;
};
