// The operating system's identification: name, host node name, release and
// version, as uname reports them ("unknown" when unavailable).
#pragma once

#include <string>

struct OSInfo {
  std::string name;
  std::string node;
  std::string release;
  std::string version;

  static OSInfo get();
};
