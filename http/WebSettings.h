// What the web layer gives the settings: the range rules of its rows and the
// credential of a clear password. Start-up installs it with
// Settings::SetWebServices, since the settings sit below this layer.
#pragma once

#include "runtime/settings.h"

SettingsWebServices http_settings_services();
