// The process entry: on this system the process always runs without a
// window. It peeks into the configuration file named by the last "--config"
// (for "use_gui" and "storage_path"), registers the "main" configuration
// listener with the sync manager and runs the core main on the process main
// thread.
#pragma once

#include <memory>

#include "core/SyncCoreListener.h"
#include "foundation/templates.h"

class NetworkReachability;

// Watches the network's reachability once the core state is loaded.
class ConfigListener : public SyncCoreListener {
 public:
  ConfigListener();
  // Stops and frees the watcher.
  ~ConfigListener() override;
  void OnConfigLoaded() override;
  bool watching() const { return watcher_ != nullptr; }

 private:
  std::unique_ptr<NetworkReachability> watcher_;
};

// What the process entry reads of the configuration file.
struct ConfigPeek {
  bool use_gui = true;
  qstring storage_path;  // "" when the file does not name one
};

// The file named by the last "--config" that has a value after it, or null.
const char* FindConfigArgument(int argc, const char* const* argv);
// Reads the two values; a file that cannot be read or parsed changes nothing.
ConfigPeek PeekConfig(const char* path);

// The process's main: the exit status.
int ProcessMain(int argc, const char* const* argv);
