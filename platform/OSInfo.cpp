// Operating-system identification through uname.
#include "platform/OSInfo.h"

#include <sys/utsname.h>

OSInfo OSInfo::get() {
  OSInfo info;
  struct utsname u;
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
