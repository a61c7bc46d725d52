// SyncSerializer: an append-only bencode writer for large state files and
// messages, written front to back straight into one growing buffer without
// building a tree first. The caller writes the structure ("d", keys, "e").
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bencoding.h"

struct SockAddr;

class SyncSerializer {
 public:
  // Starts with 1 MiB of room.
  SyncSerializer();
  // Starts with the given room (small pieces written many times).
  explicit SyncSerializer(int64_t initial_capacity);
  ~SyncSerializer();
  SyncSerializer(const SyncSerializer&) = delete;
  SyncSerializer& operator=(const SyncSerializer&) = delete;

  // Output past this size sets the error flag instead of growing.
  static constexpr int64_t kMaxLength = INT32_MAX;

  void Append(const void* bytes, size_t n);
  // A C string unchanged: the tokens "d", "l" and "e".
  void WriteRaw(const char* text);
  // "<length>:" and the text (also for keys).
  void WriteString(const char* text);
  // The same for native text; text that is not UTF-8 is reported and
  // written all the same.
  void WriteStringUtf8(const char* text);
  void WriteBytes(const void* bytes, size_t size);
  void WriteVector(const Vector<uint8_t>& bytes);
  // The address's compact form (4 or 16 address bytes and 2 port bytes,
  // network order) as a byte string.
  void WriteCompactAddress(const SockAddr& address);
  void WriteInt(int32_t v);
  void WriteUInt(uint32_t v);
  void WriteInt64(int64_t v);
  void WriteInt64b(int64_t v) { WriteInt64(v); }
  void WriteEntity(const BencEntity& value);

  // Saves the bytes with the guarded writer (a dictionary gets the file
  // guard); writes nothing while the error flag is set. True when the new
  // content is in place.
  bool SaveToFile(const char* path) const;
  // The save's read-back check: the guard already proves the bytes, the
  // content itself is not parsed again.
  static bool VerifyAlways(const void* data, size_t length, void* context);

  // The SHA-1 of the bytes written so far (20 bytes).
  void Digest(uint8_t out[20]) const;

  const char* data() const { return buffer_; }
  int64_t length() const { return length_; }
  // Set by a caller that gave up on the content, or when the buffer could
  // not grow; the content is then incomplete and is never saved.
  bool error() const { return error_ != 0; }
  void set_error() { error_ = 1; }

 private:
  bool Grow(int64_t need);

  char* buffer_ = nullptr;
  int64_t capacity_ = 0;
  int64_t length_ = 0;
  int error_ = 0;
};
