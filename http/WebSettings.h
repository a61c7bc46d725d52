// What the web layer gives the settings: the range rules of its rows and the
// credential of a clear password. The core installs it at start-up with
// Settings::SetWebServices, since the settings sit below this layer.
#pragma once

#include "core/gui/settings.h"

SettingsWebServices http_settings_services();
