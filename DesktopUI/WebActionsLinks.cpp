// The dispatcher's link, access, notification and history actions.
#include "DesktopUI/WebActions.h"

std::span<const ActionRow> LinkActions() { return {}; }
