// The installed desktop file calls (see DesktopFileCalls.h).
#include "api/DesktopFileCalls.h"

#include <atomic>

namespace {
std::atomic<StopDownloadingCall> g_stop{nullptr};
}  // namespace

void set_stop_downloading_call(StopDownloadingCall call) { g_stop.store(call); }

StopDownloadingCall stop_downloading_call() { return g_stop.load(); }
