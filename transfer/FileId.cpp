// Text, binary and bencoded forms of a file identity.
#include "transfer/FileId.h"

#include <errno.h>
#include <stdlib.h>

#include "foundation/bencoding.h"
#include "foundation/strfmt.h"

namespace {

// Accepts only a non-empty run of decimal digits filling the range, with no sign or spaces. The
// overflow test is exact: with v = 1844674407370955161, digit 5 passes because (UINT64_MAX - 5) /
// 10 equals v, giving UINT64_MAX, while digit 6 fails.
bool parse_u64(const char* begin, const char* end, uint64_t* out) {
  if (begin == end || *begin < '0' || *begin > '9') return false;
  uint64_t v = 0;
  for (const char* p = begin; p != end; p++) {
    if (*p < '0' || *p > '9') return false;
    unsigned d = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

qstring FileId::ToString() const { return string_fmt("%Lu:%Lu", high, low); }

bool FileId::FromString(const char* text) {
  if (!text) return false;
  const char* colon = strchr(text, ':');
  if (!colon) return false;
  uint64_t h, l;
  // The low half runs to the terminator, so a second colon or any trailing character fails. Both
  // halves are parsed before either field is set, so a failure leaves the id unchanged.
  if (!parse_u64(text, colon, &h) || !parse_u64(colon + 1, colon + 1 + strlen(colon + 1), &l)) return false;
  high = h;
  low = l;
  return true;
}

void FileId::FromBenc(const BencEntity& dict) {
  // The cast gives back the exact unsigned bits that ToBenc stored, including halves whose top bit
  // made them negative as int64.
  high = static_cast<uint64_t>(dict.get_int64("id_high", 0));
  low = static_cast<uint64_t>(dict.get_int64("id_low", 0));
}

void FileId::ToBenc(BencEntity& dict) const {
  dict.erase("id_high");
  dict.erase("id_low");
  dict.set_int64("id_high", static_cast<int64_t>(high));
  dict.set_int64("id_low", static_cast<int64_t>(low));
}

void FileId::ToBytes(uint8_t out[kBinarySize]) const {
  // Byte i takes bits 8i to 8i+7. For example, high = 0x0102 gives out[0] = 0x02, out[1] = 0x01
  // and zeros up to out[7].
  for (int i = 0; i < 8; i++) {
    out[i] = static_cast<uint8_t>(high >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(low >> (8 * i));
  }
}

void FileId::AppendTo(CharBuffer& out) const {
  uint8_t b[kBinarySize];
  ToBytes(b);
  out.append(b, kBinarySize);
}

bool FileId::FromBytes(const void* bytes, size_t length) {
  if (!bytes || length < kBinarySize) return false;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  uint64_t h = 0, l = 0;
  // Walking from byte 7 down shifts the most significant byte in first, which inverts ToBytes.
  // Bytes past the sixteenth are ignored.
  for (int i = 7; i >= 0; i--) {
    h = (h << 8) | b[i];
    l = (l << 8) | b[8 + i];
  }
  high = h;
  low = l;
  return true;
}

FileId FileId::FromStat(const struct stat& st) {
  FileId id;
  id.high = static_cast<uint64_t>(st.st_dev);
  id.low = static_cast<uint64_t>(st.st_ino);
  return id;
}

FileId FileId::FromList(const Vector<FileId>& ids) {
  // When the assertion returns, an empty list and a longer list both give an id that fails
  // IsValid.
  if (ids.size() != 1) {
    qv_assert(ids.size() == 1);
    return FileId();
  }
  return ids[0];
}
