// Translation of English texts: no language is loaded yet, so every text
// stands for itself.
#include "platform/Localize.h"

const char* LocalizeString(const char* english) { return english; }
