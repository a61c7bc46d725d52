// The operating system's identification: name, host node name, release and
// version, as uname reports them ("unknown" when unavailable), and the
// platform's name.
#pragma once

#include <string>

struct OSInfo {
  std::string name;
  std::string node;
  std::string release;
  std::string version;

  static OSInfo get();
};

// The platform's name as the interfaces report it: "linux".
const char* GetPlatformName();
