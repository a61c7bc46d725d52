// The dispatcher's device, master folder and identity actions.
#include "DesktopUI/WebActions.h"

std::span<const ActionRow> DeviceActions() { return {}; }
