// A request, from any layer, that the core state file be written soon (a
// folder's root moved to another volume, say): the sync manager's seconds
// tick takes it and saves at its next chance.
#pragma once

// Any thread.
void RequestStateSave();
// True once for every run of requests since the last call.
bool TakeStateSaveRequest();
