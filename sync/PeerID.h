// A device's identifier on the network: 20 bytes, all zero for "no device".
// Every device draws its own once and keeps it in the settings; file entries
// record the device that made a version by it.
#pragma once

#include <cstdint>
#include <cstring>

class PeerID {
 public:
  static constexpr size_t kSize = 20;

  PeerID() { memset(bytes_, 0, kSize); }
  explicit PeerID(const uint8_t* bytes) { memcpy(bytes_, bytes, kSize); }

  const uint8_t* data() const { return bytes_; }
  uint8_t* data() { return bytes_; }
  bool IsZero() const {
    for (uint8_t b : bytes_)
      if (b) return false;
    return true;
  }
  friend bool operator==(const PeerID& a, const PeerID& b) { return memcmp(a.bytes_, b.bytes_, kSize) == 0; }
  friend bool operator!=(const PeerID& a, const PeerID& b) { return !(a == b); }
  friend bool operator<(const PeerID& a, const PeerID& b) { return memcmp(a.bytes_, b.bytes_, kSize) < 0; }

 private:
  uint8_t bytes_[kSize];
};
