// Number narrowing and text replacement.
#include "foundation/sysutil.h"

#include <cstring>

#include "foundation/strutil.h"

int32_t to_int32(const char* text, bool* ok) {
  int64_t v = 0;
  // parse_int64 must accept the whole text, so "12x" or an out-of-range value leaves ok false and
  // returns 0.
  bool parsed = text && parse_int64(text, &v) == kParseOk;
  if (ok) *ok = parsed;
  if (!parsed) return 0;
  // Values from 2^31 to 2^32 - 1 keep only their low bits, so "3000000000" gives -1294967296.
  // "5000000000" gives 0xFFFFFFFF, which is -1.
  if (v >= 0x100000000LL) return static_cast<int32_t>(0xFFFFFFFFu);
  if (v < -0x80000000LL) return static_cast<int32_t>(0x80000000u);
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

bool replace_all(qstring& s, const char* from, const char* to) {
  if (!from || !*from) return false;
  if (!to) to = "";
  size_t from_len = strlen(from);
  size_t to_len = strlen(to);
  bool replaced = false;
  size_t pos = 0;
  while ((pos = s.find(from, pos, from_len)) != std::string::npos) {
    s.replace(pos, from_len, to, to_len);
    // Scanning resumes after the inserted text, so that text is never searched again. Replacing
    // "a" by "aa" in "aa" gives "aaaa" and the loop ends.
    pos += to_len;
    replaced = true;
  }
  return replaced;
}
