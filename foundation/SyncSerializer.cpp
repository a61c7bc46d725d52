// SyncSerializer: buffer growth, the bencode items and the digest.
#include "foundation/SyncSerializer.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "foundation/GuardedFile.h"
#include "foundation/SockAddr.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "foundation/strutil.h"

SyncSerializer::SyncSerializer() : SyncSerializer(1 << 20) {}

// A request below 64 bytes is raised to 64. When malloc fails, capacity_ stays 0 and the error
// flag is set, so a later Grow starts again from 1 MiB.
SyncSerializer::SyncSerializer(int64_t initial_capacity) {
  if (initial_capacity < 64) initial_capacity = 64;
  buffer_ = static_cast<char*>(malloc(static_cast<size_t>(initial_capacity)));
  if (buffer_)
    capacity_ = initial_capacity;
  else
    error_ = 1;
}

SyncSerializer::~SyncSerializer() { free(buffer_); }

// Doubles the capacity until it covers `need`, then caps it at kMaxLength; a need of 3 MiB from 1
// MiB gives 4 MiB. Each log is skipped once the error flag is set, so only the first failure is
// logged, and on a failed realloc the old buffer stays as it was.
bool SyncSerializer::Grow(int64_t need) {
  if (need > kMaxLength) {
    if (!error_) log_error("SyncSerializer: output exceeds %Ld bytes", kMaxLength);
    error_ = 1;
    return false;
  }
  int64_t cap = capacity_ > 0 ? capacity_ : 1 << 20;
  while (cap < need) cap *= 2;
  if (cap > kMaxLength) cap = kMaxLength;
  char* p = static_cast<char*>(realloc(buffer_, static_cast<size_t>(cap)));
  if (!p) {
    if (!error_) log_error("SyncSerializer: out of memory at %Ld bytes", cap);
    error_ = 1;
    return false;
  }
  buffer_ = p;
  capacity_ = cap;
  return true;
}

void SyncSerializer::Append(const void* bytes, size_t n) {
  if (n == 0) return;
  // Checked before n is converted to int64_t, so a size_t beyond that range cannot turn into a
  // small or negative need.
  if (n > static_cast<size_t>(kMaxLength)) {
    Grow(kMaxLength + 1);  // sets the error flag
    return;
  }
  int64_t need = length_ + static_cast<int64_t>(n);
  if (need > capacity_ && !Grow(need)) return;
  memcpy(buffer_ + length_, bytes, n);
  length_ = need;
}

void SyncSerializer::WriteRaw(const char* text) {
  if (text) Append(text, strlen(text));
}

void SyncSerializer::WriteBytes(const void* bytes, size_t size) {
  char head[24];
  // The last byte of head is kept for the ':'. A size of 5 gives "5:", and the 20 digits of the
  // largest uint64_t still fit.
  auto r = std::to_chars(head, head + sizeof head - 1, static_cast<uint64_t>(size));
  *r.ptr++ = ':';
  Append(head, static_cast<size_t>(r.ptr - head));
  Append(bytes, size);
}

void SyncSerializer::WriteString(const char* text) {
  if (!text) text = "";
  WriteBytes(text, strlen(text));
}

void SyncSerializer::WriteStringUtf8(const char* text) {
  int error = 0;
  qstring s = DecodeEncodedString(text, &error);
  if (error) assert_failed(__FILE__, __LINE__);
  WriteBytes(s.data(), s.size());
}

void SyncSerializer::WriteVector(const Vector<uint8_t>& bytes) {
  // A negative size is written as an empty string, "0:".
  WriteBytes(bytes.begin(), bytes.size() > 0 ? static_cast<size_t>(bytes.size()) : 0);
}

void SyncSerializer::WriteCompactAddress(const SockAddr& address) {
  uint8_t compact[SockAddr::kCompactMax];
  size_t n = address.to_compact(compact, true);
  WriteBytes(compact, n);
}

namespace {
template <typename T>
void write_int(SyncSerializer& s, T v) {
  char buf[24];
  buf[0] = 'i';
  // One byte is kept for the 'e'. For example, -42 gives "i-42e", and the longest int64_t text (20
  // characters) still fits in 24 bytes with 'i' and 'e'.
  auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, v);
  *r.ptr++ = 'e';
  s.Append(buf, static_cast<size_t>(r.ptr - buf));
}
}  // namespace

void SyncSerializer::WriteInt(int32_t v) { write_int(*this, v); }
void SyncSerializer::WriteUInt(uint32_t v) { write_int(*this, v); }
void SyncSerializer::WriteInt64(int64_t v) { write_int(*this, v); }

void SyncSerializer::WriteEntity(const BencEntity& value) {
  CharBuffer out;
  // The entity is first encoded into a temporary buffer, then copied in with one Append.
  value.serialize_to(out);
  Append(out.begin(), static_cast<size_t>(out.size() > 0 ? out.size() : 0));
}

void SyncSerializer::Digest(uint8_t out[20]) const {
  SHA1Hasher h;
  // Only the first length_ bytes are hashed, so unused capacity never changes the digest.
  h.update(buffer_, static_cast<size_t>(length_));
  memcpy(out, h.finish(), 20);
}

bool SyncSerializer::VerifyAlways(const void*, size_t, void*) { return true; }

bool SyncSerializer::SaveToFile(const char* path) const {
  if (error_) {
    log_error("SyncSerializer: incomplete content not saved to %s", path);
    return false;
  }
  return save_file_guarded(path, buffer_, static_cast<size_t>(length_), VerifyAlways, nullptr);
}
