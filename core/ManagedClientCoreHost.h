// The application core as the management client's host: the listener list,
// the running folders and the device name, answered by the sync manager;
// and the client made from the configuration's "management_server" section.
#pragma once

#include <memory>

#include "reports/ManagementClient.h"

class SyncManager;
class SyncCoreListener;

class ManagedClientCoreHost : public ManagedClientHost {
 public:
  explicit ManagedClientCoreHost(SyncManager& manager) : manager_(manager) {}

  bool AddListener(SyncCoreListener* listener, const char* name) override;
  bool RemoveListener(SyncCoreListener* listener) override;
  std::vector<SyncFolder*> Folders() override;
  // The download progress lives with the interface's listener, above the
  // core: no folder reports a start or an end here.
  int32_t FolderDownState(const SyncFolder*) override { return 0; }
  qstring DeviceName() override;

 private:
  SyncManager& manager_;
};

// The settings of the configuration's "management_server" section (the
// configuration listener the manager holds); null when it names no host.
std::shared_ptr<const ManagementServerSettings> ConfiguredManagementServer(const SyncCoreListener* config);
