// The computer's name (see ComputerName.h).
#include "platform/ComputerName.h"

#include <unistd.h>

qstring GetComputerName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return qstring();
  return qstring(name);
}
