// The account the process runs as (see UserAccount.h).
#include "platform/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

std::string GetFullUserName() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it gives no size hint, and 16384 bytes are then used.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::string();
  const char* gecos = found->pw_gecos ? found->pw_gecos : "";
  // Keeps the comment field up to its first comma, so "Full Name,Room,Phone" gives "Full Name".
  std::string name(gecos, strcspn(gecos, ","));
  if (name.empty() && found->pw_name) name = found->pw_name;
  return name;
}
