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

// "%d.%d.%d" of the leading numbers of a kernel release text
// ("6.1.0-18-amd64" is "6.1.0", "5.10" is "5.10.0"); missing numbers are 0.
std::string OsVersionFromRelease(const char* release);
// The running system's version in that form.
std::string GetOSVersion();

// The platform's name as the interfaces report it: "linux".
const char* GetPlatformName();
