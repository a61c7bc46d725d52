// Version parsing and ordering.
#include "foundation/Version.h"

#include <cctype>
#include <cstring>

namespace {

// Reads one "%d" at *p; false when there is no number (p unchanged).
bool read_int(const char** p, int32_t* out) {
  // Leading whitespace and one sign are accepted before the digits, as "%d" does; a sign with no
  // digit after it returns false and leaves *p untouched.
  const char* s = *p;
  while (isspace(static_cast<unsigned char>(*s))) s++;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  int64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); s++) {
    v = v * 10 + (*s - '0');
    // Saturating keeps v from overflowing on long digit runs. The cap lets "-2147483648" come out
    // exactly, while any larger positive value is clamped to INT32_MAX, so "99999999999" reads as
    // 2147483647.
    if (v > 0x80000000LL) v = 0x80000000LL;  // saturate; clamped below
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  *out = static_cast<int32_t>(v);
  *p = s;
  return true;
}

}  // namespace

void Version::parse(const char* text) {
  memset(part, 0, sizeof part);
  if (!text) return;
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*p != '.') return;
      p++;
    }
    if (!read_int(&p, &part[i])) return;
  }
}

void Version::from_packed(uint32_t value) {
  part[0] = static_cast<int32_t>(value >> 24);
  part[1] = static_cast<int32_t>((value >> 16) & 0xFF);
  // Bits 8-15 are never read: 0x02030004 gives parts 2, 3 and 4, and part[3] keeps its old value.
  part[2] = static_cast<int32_t>(value & 0xFF);
}

bool operator<(const Version& x, const Version& y) {
  for (int i = 0; i < 4; i++)
    if (x.part[i] != y.part[i]) return x.part[i] < y.part[i];
  return false;
}

bool operator==(const Version& x, const Version& y) { return memcmp(x.part, y.part, sizeof x.part) == 0; }

namespace {

// The first three "."-separated elements as integers.
void three_parts(const char* text, int64_t out[3]) {
  out[0] = out[1] = out[2] = 0;
  const char* p = text ? text : "";
  for (int i = 0; i < 3 && *p; i++) {
    int32_t v = 0;
    const char* q = p;
    if (read_int(&q, &v)) out[i] = v;
    p = strchr(p, '.');
    if (!p) break;
    p++;
  }
}

}  // namespace

bool VersionComparator::IsGreater(const char* a, const char* b) {
  int64_t x[3], y[3];
  three_parts(a, x);
  three_parts(b, y);
  for (int i = 0; i < 3; i++)
    if (x[i] != y[i]) return x[i] > y[i];
  return false;
}
