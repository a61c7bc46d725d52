// Tunnel record header and reader (see TunnelRecord.h).
#include "sync/TunnelRecord.h"

#include <algorithm>
#include <cstring>

using namespace tunnel_record;

void tunnel_record::WriteHeader(uint8_t out[kHeaderSize], uint8_t type, uint32_t channel,
                                size_t payload) {
  size_t total = kHeaderSize + payload;
  out[0] = static_cast<uint8_t>(total >> 8);
  out[1] = static_cast<uint8_t>(total);
  out[2] = kVersion;
  out[3] = type;
  out[4] = static_cast<uint8_t>(channel >> 24);
  out[5] = static_cast<uint8_t>(channel >> 16);
  out[6] = static_cast<uint8_t>(channel >> 8);
  out[7] = static_cast<uint8_t>(channel);
}

bool TunnelRecordReader::ReadHeader(const uint8_t* h) {
  total_ = static_cast<size_t>(h[0]) << 8 | h[1];
  if (total_ < kHeaderSize || total_ > kMaxTotal || h[2] != kVersion) return false;
  type_ = h[3];
  channel_ = uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7];
  return true;
}

TunnelRecordReader::Result TunnelRecordReader::Take(const uint8_t* data, size_t len, size_t* used) {
  *used = 0;
  payload_ = nullptr;
  payload_size_ = 0;
  // A whole record at the front of the input is read where it lies.
  if (have_ == 0 && len >= kHeaderSize) {
    if (!ReadHeader(data)) return kBad;
    if (len >= total_) {
      *used = total_;
      payload_ = data + kHeaderSize;
      payload_size_ = total_ - kHeaderSize;
      return kRecord;
    }
  }
  size_t taken = 0;
  if (have_ < kHeaderSize) {
    size_t n = std::min(kHeaderSize - have_, len);
    memcpy(record_ + have_, data, n);
    have_ += n;
    taken += n;
    if (have_ < kHeaderSize) {
      *used = taken;
      return kNeedMore;
    }
    if (!ReadHeader(record_)) {
      *used = taken;
      have_ = 0;
      return kBad;
    }
  }
  size_t n = std::min(total_ - have_, len - taken);
  memcpy(record_ + have_, data + taken, n);
  have_ += n;
  taken += n;
  *used = taken;
  if (have_ < total_) return kNeedMore;
  have_ = 0;
  payload_ = record_ + kHeaderSize;
  payload_size_ = total_ - kHeaderSize;
  return kRecord;
}
