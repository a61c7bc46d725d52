// The folder list of the HTML interface ("getsyncfolders"): every running
// folder with its state, transfers and peers, then the user's folders this
// device has not added.
#pragma once

#include <cstdint>

struct ActionCall;

uint16_t GetSyncFolders(ActionCall& call);
