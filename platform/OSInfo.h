// The operating system's identification: name, host node name, release and
// version, as uname reports them ("unknown" when unavailable).
#pragma once

#include "foundation/templates.h"

struct OSInfo {
  qstring name;
  qstring node;
  qstring release;
  qstring version;

  static OSInfo get();
};
