// The hash state a hash job feeds: one SHA-1 over all bytes and, optionally,
// one SHA-1 per piece, so that one pass over a range can check a whole file
// and each of its pieces at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/hashes.h"

class MultiHash {
 public:
  // `whole`: keep a SHA-1 of every byte fed. `piece_count` > 0: keep one
  // SHA-1 per piece of `piece_size` bytes, fed in order.
  explicit MultiHash(bool whole, uint64_t piece_size = 0, uint64_t piece_count = 0);
  MultiHash(const MultiHash&) = delete;
  MultiHash& operator=(const MultiHash&) = delete;

  void Update(const void* bytes, size_t length);

  // Null when not kept.
  SHA1Hasher* whole() { return whole_.get(); }
  // Null when per-piece hashes are not kept or `index` is out of range.
  SHA1Hasher* piece(uint64_t index);
  uint64_t piece_count() const { return piece_count_; }
  // The piece being fed (piece_count once the last one is full).
  uint64_t current_piece() const { return current_; }

 private:
  std::unique_ptr<SHA1Hasher> whole_;
  uint64_t piece_size_ = 0;
  uint64_t piece_count_ = 0;
  uint64_t current_ = 0;
  std::unique_ptr<SHA1Hasher[]> pieces_;
};
