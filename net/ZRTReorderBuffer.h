// The packets a zRT connection (either version) has received ahead of a
// gap, kept until the gap closes. What it holds counts against the
// connection's receive buffer: a packet that would take it past the room
// left is dropped and the sender sends it again, as it does when it overruns
// a window. Each packet counts its payload and a fixed charge for its
// record, so that empty packets cannot pile up either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class ZrtReorderBuffer {
 public:
  static constexpr size_t kRecordCharge = 64;

  enum Result { kHeld, kDuplicate, kNoRoom };
  // Keeps a copy of the payload of packet `seq` when it and what is held
  // fit in `room` bytes.
  Result hold(uint32_t seq, const uint8_t* payload, size_t length, size_t room);
  bool contains(uint32_t seq) const { return packets_.count(seq) != 0; }
  // Moves the payload of packet `seq` out; false when it is not held.
  bool take(uint32_t seq, std::vector<uint8_t>* out);
  size_t count() const { return packets_.size(); }
  // What the held packets count against the receive buffer.
  size_t bytes() const { return bytes_; }
  bool empty() const { return packets_.empty(); }
  void clear();

 private:
  std::unordered_map<uint32_t, std::vector<uint8_t>> packets_;
  size_t bytes_ = 0;
};
