// Wildcard matching by a single pass that remembers only the latest "*": when
// a later byte fails, that star takes one more text byte and matching resumes
// after it. Earlier stars never need retrying, because whatever a retry of an
// earlier star could reach, the latest star reaches as well.
#include "foundation/Wildcard.h"

#include <cstring>

bool wildcard_match_n(const char* pattern, size_t pattern_length, const char* text, size_t text_length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  size_t pi = 0, ti = 0;
  size_t star = static_cast<size_t>(-1);  // pattern index after the latest "*"
  size_t resume = 0;                      // text index that star takes next
  while (ti < text_length) {
    if (pi < pattern_length) {
      unsigned char pc = p[pi];
      if (pc == '*') {
        star = ++pi;
        resume = ti;
        continue;
      }
      if (pc == '?' || pc == t[ti]) {
        pi++;
        ti++;
        continue;
      }
    }
    if (star == static_cast<size_t>(-1)) return false;
    pi = star;
    ti = ++resume;
  }
  while (pi < pattern_length && p[pi] == '*') pi++;
  return pi == pattern_length;
}

bool wildcard_match(const char* pattern, const char* text) {
  if (!pattern) pattern = "";
  if (!text) text = "";
  return wildcard_match_n(pattern, strlen(pattern), text, strlen(text));
}
