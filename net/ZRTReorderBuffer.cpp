// Out-of-order packets of a zRT connection (see ZRTReorderBuffer.h).
#include "net/ZRTReorderBuffer.h"

// A repeat is reported as a duplicate before room is checked. Example: with 1000 bytes held and
// room 1100, a 100-byte payload costs 164, and 1164 > 1100 gives kNoRoom.
ZrtReorderBuffer::Result ZrtReorderBuffer::hold(uint32_t seq, const uint8_t* payload, size_t length, size_t room) {
  if (packets_.count(seq)) return kDuplicate;
  size_t cost = length + kRecordCharge;
  if (bytes_ + cost > room) return kNoRoom;
  packets_.emplace(seq, std::vector<uint8_t>(payload, payload + length));
  bytes_ += cost;
  return kHeld;
}

bool ZrtReorderBuffer::take(uint32_t seq, std::vector<uint8_t>* out) {
  auto it = packets_.find(seq);
  if (it == packets_.end()) return false;
  *out = std::move(it->second);
  // Takes back exactly what hold added, because the moved payload keeps its length.
  bytes_ -= out->size() + kRecordCharge;
  packets_.erase(it);
  return true;
}

void ZrtReorderBuffer::clear() {
  packets_.clear();
  bytes_ = 0;
}
