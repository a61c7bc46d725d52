// The process entry: it chooses between the graphical run (GraphicalRun.h)
// and the run without a window, where it registers the "main"
// configuration listener with the sync manager and runs the core main on
// the process main thread.
#pragma once

#include <memory>
#include <string>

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

// What the entry reads of the configuration file before anything starts.
struct EntryConfigPeek {
  // The file a "--config" named ("" when none did).
  std::string path;
  // False only when the file was read and its top-level "use_gui" is the
  // JSON literal false.
  bool use_gui = true;
};
// The last "--config" followed by an argument names the file; only a
// regular file is read (a FIFO or a device is never opened for reading),
// and one that cannot be read or parsed changes nothing.
EntryConfigPeek PeekEntryConfig(int argc, const char* const* argv);

// The process's main: the exit status.
int ProcessMain(int argc, const char* const* argv);
