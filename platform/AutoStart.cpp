// Start at log-in through the XDG autostart entry (see AutoStart.h).
#include "platform/AutoStart.h"

#include <sys/stat.h>

#include <cstdlib>

std::string AutoStartFilePath() {
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = getenv("HOME");
    if (!home || !*home) return std::string();
    base = std::string(home) + "/.config";
  }
  return base + "/autostart/qvsync.desktop";
}

bool IsAutoStartEnabled() {
  std::string path = AutoStartFilePath();
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
