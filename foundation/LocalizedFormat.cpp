// Comparing the conversions of an English format and its translation.
#include "foundation/LocalizedFormat.h"

namespace {

// Conversion letters of the formatter that take an argument.
bool takes_argument(char c) { return c && strchr("diuxXobcsSmUepfIVAaBHhZz", c) != nullptr; }

}  // namespace

qstring format_conversions(const char* format) {
  qstring out;
  if (!format) return out;
  const char* p = format;
  while (*p) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      p++;
      continue;
    }
    qstring token;
    while (*p && strchr("-+ #0:", *p)) p++;
    if (*p == '*') {
      token += '*';
      p++;
    } else {
      while (*p >= '0' && *p <= '9') p++;
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        token += '*';
        p++;
      } else {
        while (*p >= '0' && *p <= '9') p++;
      }
    }
    // Lowercase 'l' is consumed but adds nothing, so "%ld" and "%d" both give "d"; only 'L' stays
    // in the token.
    if (*p == 'l' || *p == 'L') token += *p++ == 'L' ? "L" : "";
    char c = *p;
    // A '%' ending the text (or after only flags and widths) ends the scan without a token.
    if (!c) break;
    p++;
    // A star width or precision reads an argument itself, so it still makes a token even before a
    // letter that takes none.
    if (takes_argument(c) || !token.empty()) {
      token += c;
      out += token;
      out += ',';
    }
  }
  return out;
}

const char* accept_translation(const char* english, const char* translated) {
  if (!translated || !english) return english;
  if (translated == english) return english;
  // Compares the comma-joined lists in order: "%s %d" gives "s,d,", so a translation "%d %s"
  // ("d,s,") is refused.
  return format_conversions(english) == format_conversions(translated) ? translated : english;
}
