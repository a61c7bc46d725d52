// The dispatcher's folder actions.
#include "DesktopUI/WebActions.h"

std::span<const ActionRow> FolderActions() { return {}; }
