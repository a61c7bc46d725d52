// Length-prefixed record reader (see LengthRecordReader.h).
#include "sync/LengthRecordReader.h"

#include <algorithm>
#include <cstring>

bool LengthRecordReader::ReadLength(const uint8_t* h) {
  // Big-endian: bytes 0x05 0xDC give 1500, above kMaxTotal, so the header is refused.
  total_ = static_cast<size_t>(h[0]) << 8 | h[1];
  return total_ >= header_size_ && total_ <= kMaxTotal && h[2] == kVersion;
}

LengthRecordReader::Result LengthRecordReader::Ready(const uint8_t* record) {
  header_ = record;
  payload_ = record + header_size_;
  payload_size_ = total_ - header_size_;
  return kRecord;
}

LengthRecordReader::Result LengthRecordReader::Take(const uint8_t* data, size_t len, size_t* used) {
  *used = 0;
  header_ = payload_ = nullptr;
  payload_size_ = 0;
  // A whole record at the front of the input is read where it lies.
  if (have_ == 0 && len >= header_size_) {
    if (!ReadLength(data)) return kBad;
    // A longer record falls through and is copied in; total_ is read again from the copied header.
    if (len >= total_) {
      *used = total_;
      return Ready(data);
    }
  }
  size_t taken = 0;
  if (have_ < header_size_) {
    size_t n = std::min(header_size_ - have_, len);
    memcpy(record_ + have_, data, n);
    have_ += n;
    taken += n;
    if (have_ < header_size_) {
      *used = taken;
      return kNeedMore;
    }
    if (!ReadLength(record_)) {
      *used = taken;
      // The buffer is reset so a later call starts a fresh record.
      have_ = 0;
      return kBad;
    }
  }
  // Example: header size 4, total 10, 4 bytes held and 3 given: all 3 are copied, have_ becomes 7
  // and the result is kNeedMore.
  size_t n = std::min(total_ - have_, len - taken);
  memcpy(record_ + have_, data + taken, n);
  have_ += n;
  taken += n;
  *used = taken;
  if (have_ < total_) return kNeedMore;
  have_ = 0;
  return Ready(record_);
}
