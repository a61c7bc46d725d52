// The peer entries a folder could not make, remembered by the digest of the
// dictionary that described each, so that an entry a peer sends again in
// every merge is reported once. Bounded: when full it forgets them all, and
// each is reported once more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>

class RefusedEntries {
 public:
  static constexpr size_t kMaxRemembered = 4096;

  // True the first time a digest is offered (since the last forgetting).
  bool FirstTime(const uint8_t digest[20]) {
    std::array<uint8_t, 20> key;
    memcpy(key.data(), digest, key.size());
    if (seen_.count(key)) return false;
    if (seen_.size() >= kMaxRemembered) seen_.clear();
    seen_.insert(key);
    return true;
  }

 private:
  std::set<std::array<uint8_t, 20>> seen_;
};
