// Operating-system identification through uname.
#include "platform/OSInfo.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

OSInfo OSInfo::get() {
  OSInfo info;
  struct utsname u;
  // When uname fails, all four fields read "unknown" rather than staying empty.
  if (uname(&u) != 0) {
    info.name = info.node = info.release = info.version = "unknown";
    return info;
  }
  info.name = u.sysname;
  info.node = u.nodename;
  info.release = u.release;
  info.version = u.version;
  return info;
}

const char* GetPlatformName() { return "linux"; }

std::string OsVersionFromRelease(const char* release) {
  long part[3] = {0, 0, 0};
  const char* p = release ? release : "";
  // At most three numbers, each ending at its first non-digit; parsing stops at anything but a
  // dot, so "6.1.0-18-amd64" gives 6, 1, 0.
  for (int i = 0; i < 3 && isdigit(static_cast<unsigned char>(*p)); i++) {
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    // strtol's overflow value is capped at 2147483647, which keeps each part to ten digits, and
    // the text fits in 48 bytes.
    part[i] = v > 0x7FFFFFFF ? 0x7FFFFFFF : v;
    p = end;
    if (*p != '.') break;
    p++;
  }
  char text[48];
  snprintf(text, sizeof text, "%ld.%ld.%ld", part[0], part[1], part[2]);
  return text;
}

std::string GetOSVersion() { return OsVersionFromRelease(OSInfo::get().release.c_str()); }
