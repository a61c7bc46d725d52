// A device's identifier on the network: 20 bytes, all zero for "no device".
// Every device draws its own once and keeps it in the settings; file entries
// record the device that made a version by it, and log lines name a device by
// its short tag (the last two bytes).
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/templates.h"

class PeerID {
 public:
  static constexpr size_t kSize = 20;
  // The first byte of an id drawn by this generation of the software; older
  // devices drew theirs with a smaller first byte.
  static constexpr uint8_t kCurrentGeneration = 16;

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

  // This device's own id, as the settings hold it (all zero until set).
  static PeerID Own();

  // Draws a new id from the system's random source and marks it current. A
  // short read is reported (the id is then weaker, not unusable).
  void Generate();
  // Marks an id loaded from an older state as one of this generation.
  void MarkCurrent() { bytes_[0] = kCurrentGeneration; }
  // Discovery and server selection treat older ids differently.
  bool IsCurrentGeneration() const { return bytes_[0] >= kCurrentGeneration; }

  // Reads an id typed or pasted by a person: exactly 40 hexadecimal digits
  // (either case), else Base32 whose first bytes (at most 20) fill the id
  // from the start. The id is all zero first, so text that decodes to
  // nothing leaves no device.
  void FromString(const char* text);
  // 40 upper-case hexadecimal digits.
  qstring ToHex() const;
  // 32 Base32 characters, no padding.
  qstring ToBase32() const;
  // Bytes 18 and 19 as one number: log lines print it as "[%04X]".
  uint16_t GetShortId() const { return static_cast<uint16_t>(bytes_[18] << 8 | bytes_[19]); }

 private:
  uint8_t bytes_[kSize];
};
