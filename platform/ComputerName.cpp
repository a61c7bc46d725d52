// The computer's name (see ComputerName.h).
#include "platform/ComputerName.h"

#include <unistd.h>

std::string GetComputerName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}
