// A four-part version number a.b.c.d, as peers, update checks and state files
// carry it.
#pragma once

#include <cstdint>

struct Version {
  int32_t part[4] = {0, 0, 0, 0};

  Version() = default;
  Version(int32_t a, int32_t b, int32_t c, int32_t d) : part{a, b, c, d} {}

  // All parts 0, then as many "%d" parts separated by "." as the text holds
  // (the rest stay 0): "2.3" is 2.3.0.0. A part beyond the 32-bit range is
  // clamped to it.
  void parse(const char* text);
  // major = bits 24-31, minor = bits 16-23, the third part = bits 0-7; the
  // fourth part is left as it is.
  void from_packed(uint32_t value);

  friend bool operator<(const Version& x, const Version& y);
  friend bool operator>(const Version& x, const Version& y) { return y < x; }
  friend bool operator==(const Version& x, const Version& y);
};

// Version texts compared as the update feed and the desktop write them:
// split at ".", each element read as an integer (leading digits, else 0),
// missing elements 0; the first three decide ("2.3" equals "2.3.0", "3" is
// above "2.99.99").
struct VersionComparator {
  static bool IsGreater(const char* a, const char* b);
};
