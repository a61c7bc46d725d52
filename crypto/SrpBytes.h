// Counted byte string of the SRP engine: the values it hands out (public
// values, the session key, proofs) and the user name and salt it keeps.
// The bytes are always followed by a NUL; they are wiped before being freed.
#pragma once

#include <cstddef>
#include <cstdint>

class SrpBytes {
 public:
  SrpBytes() = default;
  SrpBytes(const void* bytes, int length) { Assign(bytes, length); }
  SrpBytes(const SrpBytes&) = delete;
  SrpBytes& operator=(const SrpBytes&) = delete;
  SrpBytes(SrpBytes&& o) noexcept;
  SrpBytes& operator=(SrpBytes&& o) noexcept;
  ~SrpBytes() { Release(); }

  // Never null: an empty string points to a shared empty text.
  const uint8_t* data() const { return data_ ? data_ : kEmpty; }
  uint8_t* mutable_data() { return data_; }
  int length() const { return length_; }
  int capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }

  // Room for n bytes: max(2 * capacity, n, 4); the used bytes are kept.
  bool Reserve(int n);
  // Longer: the new bytes are zero. Shorter: the NUL moves to the new end.
  bool SetLength(int n);
  bool Assign(const void* bytes, int n);
  bool Append(const void* bytes, int n);
  // Overwrites every allocated byte with zeros and frees the storage.
  void Release();

  bool Equals(const void* bytes, int n) const;

 private:
  static const uint8_t kEmpty[1];
  uint8_t* data_ = nullptr;
  int length_ = 0;
  int capacity_ = 0;
};
