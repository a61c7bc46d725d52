// The automatic update check's switch (see CheckForUpdateSetting.h).
#include "runtime/CheckForUpdateSetting.h"

#include "runtime/SettingsRecords.h"

bool IsCheckForUpdateEnabled() { return g_settings.check_update; }

void SetCheckForUpdateEnabled(bool on) { g_settings.check_update = on; }
