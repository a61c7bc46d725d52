// The application core as the management client's host: the listener list,
// the running folders and the device name, answered by the sync manager;
// and the client made from the configuration's "management_server" section.
#pragma once

#include <cstdint>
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
  // From the source registered at start-up (0 without one).
  int32_t FolderDownState(const SyncFolder* folder) override;
  qstring DeviceName() override;

 private:
  SyncManager& manager_;
};

// A folder's download state as of the last tick (0 none, 1 started, 2 in
// progress, 3 finished). The interface's listener, above the core, follows
// each folder's transfers and is registered at start-up; null removes it.
using FolderDownStateSource = int32_t (*)(const SyncFolder* folder);
void SetFolderDownStateSource(FolderDownStateSource source);
FolderDownStateSource GetFolderDownStateSource();

// The settings of the configuration's "management_server" section (the
// configuration listener the manager holds); null when it names no host.
std::shared_ptr<const ManagementServerSettings> ConfiguredManagementServer(const SyncCoreListener* config);
