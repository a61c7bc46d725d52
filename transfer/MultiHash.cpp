// The whole-data and per-piece SHA-1 state of a hash job (see MultiHash.h).
#include "transfer/MultiHash.h"

#include "foundation/templates.h"

MultiHash::MultiHash(bool whole, uint64_t piece_size, uint64_t piece_count) {
  if (whole) whole_ = std::make_unique<SHA1Hasher>();
  if (piece_count > 0 && piece_size > 0) {
    piece_size_ = piece_size;
    piece_count_ = piece_count;
    pieces_ = std::make_unique<SHA1Hasher[]>(piece_count);
  }
}

SHA1Hasher* MultiHash::piece(uint64_t index) { return pieces_ && index < piece_count_ ? &pieces_[index] : nullptr; }

void MultiHash::Update(const void* bytes, size_t length) {
  if (whole_) whole_->update(bytes, length);
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (pieces_ && length > 0 && current_ < piece_count_) {
    SHA1Hasher& h = pieces_[current_];
    // A piece never takes more than its size: what is left goes to the next.
    qv_assert(h.byte_count() <= piece_size_);
    if (h.byte_count() >= piece_size_) {
      current_++;
      continue;
    }
    uint64_t room = piece_size_ - h.byte_count();
    size_t n = room < length ? static_cast<size_t>(room) : length;
    h.update(p, n);
    p += n;
    length -= n;
    if (h.byte_count() >= piece_size_) current_++;
  }
}
