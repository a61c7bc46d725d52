// The shell's placeholder services (see PlaceholderProgress.h): placeholders
// are plain empty files, and there is no progress to show on this system.
#include "platform/PlaceholderProgress.h"

bool ArePlaceholdersUnsupported() { return false; }

void SetPlaceholderProgress(const char*, int) {}
