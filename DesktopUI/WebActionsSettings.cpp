// The dispatcher's settings actions.
#include "DesktopUI/WebActions.h"

std::span<const ActionRow> SettingsActions() { return {}; }
