// The desktop logic's file actions that the version-1 API reaches. The logic
// sits above the API; the start-up layer installs the call. Until then the
// action is not available.
#pragma once

#include <cstdint>

// Stops the download of the selected file at this local path: the logic's
// result code.
using StopDownloadingCall = int32_t (*)(const char* path);

void set_stop_downloading_call(StopDownloadingCall call);
StopDownloadingCall stop_downloading_call();
