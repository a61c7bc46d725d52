// Writing and walking the tagged binary records of the folder database (see
// BinaryRecord.h).
#include "files/BinaryRecord.h"

#include <cstring>

#include "foundation/qvlog.h"

namespace {

// The log category passed with each log_info call in this file.
constexpr uint32_t kLogFiles = 0x2;

}  // namespace

// True only for non-null bytes at least kHeaderSize long whose first five bytes equal kHeader, its
// zero byte included.
bool binary_record::HasHeader(const uint8_t* bytes, size_t length) {
  return bytes && length >= kHeaderSize && memcmp(bytes, kHeader, kHeaderSize) == 0;
}

void BinaryRecordWriter::WriteBytes(uint8_t tag, const void* bytes, size_t length) {
  // The length field holds only 4 bytes, so a longer value is reported and written as an empty
  // field, which keeps the record walkable.
  if (length > UINT32_MAX) {
    assert_failed(__FILE__, __LINE__);
    length = 0;
  }
  uint8_t head[6] = {binary_record::kBytes, tag};
  // Little-endian length: 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; i++) head[2 + i] = static_cast<uint8_t>(length >> (8 * i));
  out_.append(head, sizeof head);
  // With a zero length nothing is appended, so null bytes are accepted.
  if (length) out_.append(static_cast<const uint8_t*>(bytes), static_cast<int64_t>(length));
}

void BinaryRecordWriter::WriteValue(uint8_t code, uint8_t tag, const void* bytes, size_t width) {
  uint8_t head[2] = {code, tag};
  out_.append(head, sizeof head);
  out_.append(static_cast<const uint8_t*>(bytes), static_cast<int64_t>(width));
}

void BinaryRecordWriter::WriteU32(uint8_t tag, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  WriteValue(binary_record::kU32, tag, b, 4);
}

void BinaryRecordWriter::WriteU64(uint8_t tag, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  WriteValue(binary_record::kU64, tag, b, 8);
}

bool BinarySerializer::ParseNext(uint8_t* tag) {
  // A code byte with no tag after it ends the walk quietly, without a log line.
  if (pos_ >= end_) return false;
  uint8_t code = *pos_++;
  if (pos_ >= end_) return false;
  uint8_t t = *pos_++;
  size_t left = static_cast<size_t>(end_ - pos_);
  size_t length;
  switch (code) {
    case binary_record::kBytes:
      if (left < 4) {
        log_info(kLogFiles, "BinarySerializer::%s() unable to read chunk size", "ParseNext");
        return false;
      }
      length = 0;
      // Rebuilds the little-endian length from the last byte back: 2C 01 00 00 gives 300.
      for (int i = 3; i >= 0; i--) length = (length << 8) | pos_[i];
      pos_ += 4;
      left -= 4;
      break;
    case binary_record::kU8: length = 1; break;
    case binary_record::kU16: length = 2; break;
    case binary_record::kU32: length = 4; break;
    case binary_record::kU64: length = 8; break;
    default:
      // A value of unknown width cannot be skipped: the rest is unreadable.
      log_info(kLogFiles, "BinarySerializer::%s() unknown value code %u", "ParseNext", code);
      return false;
  }
  // A declared length beyond end_ stops the walk, so value_ never points past the record.
  if (left < length) {
    assert_failed(__FILE__, __LINE__);
    log_info(kLogFiles, "BinarySerializer::%s() unable to read int value", "ParseNext");
    return false;
  }
  // The current field changes only on success; after false, code(), value() and length() still
  // describe the previous field.
  code_ = code;
  value_ = pos_;
  length_ = length;
  pos_ += length;
  *tag = t;
  return true;
}

bool BinarySerializer::ReadFixedBytes(void* dest, size_t expected) const {
  if (code_ != binary_record::kBytes || length_ != expected) return false;
  memcpy(dest, value_, expected);
  return true;
}

bool BinarySerializer::ReadString(qstring& out) const {
  if (code_ != binary_record::kBytes) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  out = qstring(reinterpret_cast<const char*>(value_), length_);
  return true;
}

bool BinarySerializer::ReadByteVector(Vector<uint8_t>& out) const {
  if (code_ != binary_record::kBytes) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  out.clear();
  out.append(value_, static_cast<int64_t>(length_));
  return true;
}

bool BinarySerializer::ReadUnsigned(uint8_t expected, size_t width, uint64_t* out) const {
  // A code mismatch is reported but the read goes on: a kU64 field read with width 4 yields its
  // low four bytes.
  if (code_ != expected) assert_failed(__FILE__, __LINE__);
  if (length_ < width) return false;
  uint64_t v = 0;
  for (size_t i = width; i > 0; i--) v = (v << 8) | value_[i - 1];
  *out = v;
  return true;
}
