// The placeholder progress display (see PlaceholderProgress.h): nothing to
// show on this system.
#include "platform/PlaceholderProgress.h"

void SetPlaceholderProgress(const char*, int) {}
