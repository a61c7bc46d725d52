// Whether the device looks for new versions by itself: the "check_update"
// setting, read and changed by the API and the settings actions.
#pragma once

bool IsCheckForUpdateEnabled();
// Changes the setting's value in the settings record (saved with the next
// settings save).
void SetCheckForUpdateEnabled(bool on);
