// The process entry: on this system the process always runs without a
// window. It registers the "main" configuration listener with the sync
// manager and runs the core main on the process main thread.
#pragma once

#include <memory>

#include "runtime/SyncCoreListener.h"

class NetworkReachability;

// Once the core state is loaded: sets the first network kind and watches
// the network's reachability.
class ConfigListener : public SyncCoreListener {
 public:
  ConfigListener();
  // Stops and frees the watcher.
  ~ConfigListener() override;
  void OnConfigLoaded() override;
  // Whether a watcher runs (none when the system gives no address watch).
  bool watching() const { return watcher_ != nullptr; }

 private:
  std::unique_ptr<NetworkReachability> watcher_;
};

// The process's main: the exit status.
int ProcessMain(int argc, const char* const* argv);
