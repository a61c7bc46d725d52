// The process entry of the run without a window: the "main" configuration
// listener and the core main on the main thread.
#include "mac/Sources/ProcessEntry.h"

#include "core/SyncManager.h"
#include "foundation/MemLog.h"
#include "foundation/qvlog.h"
#include "net/NetworkKind.h"
#include "runtime/CoreLock.h"
#include "startup/CrashReporter.h"
#include "startup/wndmain.h"
#include "sync/NetworkReachability.h"

ConfigListener::ConfigListener() = default;

ConfigListener::~ConfigListener() {
  if (watcher_) watcher_->Stop();
}

void ConfigListener::OnConfigLoaded() {
  if (watcher_) return;
  // The first kind, from the interfaces as they are now and the loaded
  // "bind_interface"; until then the network counts as wired.
  NetworkState::GetInstance()->SetKind(current_network_kind());
  auto watcher = std::make_unique<NetworkReachability>();
  // Kept only when it really watches.
  if (watcher->Start())
    watcher_ = std::move(watcher);
  else
    log_info(0x8000, "Network reachability is not watched: address changes are not followed");
}

int ProcessMain(int argc, const char* const* argv) {
  // Log lines before the log exists are kept in memory.
  char ring[1024];
  mem_log_init(ring, sizeof ring);
  // A fatal signal from here on writes a crash record once the core has
  // settled its storage folder.
  InstallCrashReporter(argc, argv, false);

  // There is no graphical run on this system: whatever "use_gui" says, the
  // core runs on this thread without a window (the configuration logs that
  // the key is ignored once the log is open).
  ConfigListener listener;
  {
    CoreLock lock;
    SyncManager::Instance()->AddListener(&listener, "main");
  }
  int result = CoreMain(argc, argv, nullptr);
  if (SyncManager* manager = SyncManager::ExistingInstance()) {
    CoreLock lock;
    manager->RemoveListener(&listener);
  }
  UninstallCrashReporter();
  mem_log_detach();
  return result;
}
