// The dispatcher's application and system actions.
#include "DesktopUI/WebActions.h"

std::span<const ActionRow> AppActions() { return {}; }
