// Counted byte string of the SRP engine (see SrpBytes.h).
#include "crypto/SrpBytes.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

// data() returns this NUL byte for a string with no storage, so callers always get a readable
// text.
const uint8_t SrpBytes::kEmpty[1] = {0};

SrpBytes::SrpBytes(SrpBytes&& o) noexcept : data_(o.data_), length_(o.length_), capacity_(o.capacity_) {
  o.data_ = nullptr;
  // The source is left empty, so its destructor has nothing to wipe or free.
  o.length_ = o.capacity_ = 0;
}

SrpBytes& SrpBytes::operator=(SrpBytes&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = o.data_;
    length_ = o.length_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
    o.length_ = o.capacity_ = 0;
  }
  return *this;
}

bool SrpBytes::Reserve(int n) {
  if (n < 0) return false;
  if (n <= capacity_) return true;
  // Capacity doubles, but above 2^29 it grows only to n, so 2 * capacity cannot overflow an int.
  // For example, capacity 0 with n 1 gives 4, and capacity 10 with n 11 gives 20. One extra byte
  // holds the NUL.
  int cap = capacity_ > (1 << 29) ? n : 2 * capacity_;
  if (cap < n) cap = n;
  if (cap < 4) cap = 4;
  auto* fresh = static_cast<uint8_t*>(malloc(static_cast<size_t>(cap) + 1));
  if (!fresh) return false;
  if (length_ > 0) memcpy(fresh, data_, static_cast<size_t>(length_));
  fresh[length_] = 0;
  if (data_) {
    // The old buffer, NUL byte included, is wiped before it is freed.
    OPENSSL_cleanse(data_, static_cast<size_t>(capacity_) + 1);
    free(data_);
  }
  data_ = fresh;
  capacity_ = cap;
  return true;
}

bool SrpBytes::SetLength(int n) {
  if (n < 0 || !Reserve(n)) return false;
  if (n == 0 && !data_) return true;
  if (n > length_) memset(data_ + length_, 0, static_cast<size_t>(n - length_));
  length_ = n;
  data_[n] = 0;
  return true;
}

bool SrpBytes::Assign(const void* bytes, int n) {
  if (n < 0 || (n > 0 && !bytes)) return false;
  // The length is cleared before Reserve, so a grown buffer copies none of the old bytes.
  length_ = 0;
  if (!Reserve(n)) return false;
  if (n == 0) {
    if (data_) data_[0] = 0;
    return true;
  }
  memcpy(data_, bytes, static_cast<size_t>(n));
  length_ = n;
  data_[n] = 0;
  return true;
}

bool SrpBytes::Append(const void* bytes, int n) {
  // Totals are capped at 2^30, so length_ + n stays within int.
  if (n < 0 || (n > 0 && !bytes) || n > (1 << 30) - length_) return false;
  if (n == 0) return true;
  if (!Reserve(length_ + n)) return false;
  memcpy(data_ + length_, bytes, static_cast<size_t>(n));
  length_ += n;
  data_[length_] = 0;
  return true;
}

void SrpBytes::Release() {
  if (data_) {
    OPENSSL_cleanse(data_, static_cast<size_t>(capacity_) + 1);
    free(data_);
  }
  data_ = nullptr;
  length_ = capacity_ = 0;
}

bool SrpBytes::Equals(const void* bytes, int n) const {
  if (n != length_) return false;
  if (n == 0) return true;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return bytes && CRYPTO_memcmp(data(), bytes, static_cast<size_t>(n)) == 0;
}
