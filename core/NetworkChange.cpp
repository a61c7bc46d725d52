// The core's steps of a change of network (see NetworkChange.h).
#include "core/NetworkChange.h"

#include "core/NetworkSettings.h"
#include "core/SyncManager.h"
#include "identity/MasterFolderController.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"
#include "runtime/NetworkLock.h"
#include "sync/FileSyncBroadcastSocket.h"
#include "sync/SyncDiscovery.h"
#include "sync/SyncTracker.h"

namespace {

// Passed to the network state as its multicast hook: true reopens the multicast sockets and false
// closes them.
void reopen_multicast(bool open) {
  if (open)
    ReopenMulticastSockets();
  else
    CloseMulticastSockets();
}

// Rebinds the peer port but posts no settings-changed messages.
void apply_settings() { ApplyNetworkSettings(true, false); }

// The context is the manager stored in core_context below; it is cast back here.
void core_step(void* context, NetworkKind kind) {
  apply_network_change_to_core(*static_cast<SyncManager*>(context), kind);
}

}  // namespace

void install_network_change_hooks(SyncManager* manager) {
  NetworkChangeHooks hooks;
  hooks.reopen_multicast = reopen_multicast;
  hooks.apply_settings = apply_settings;
  hooks.core_step = core_step;
  // Only a raw pointer is kept, so the manager must stay valid for as long as the network state
  // may call core_step.
  hooks.core_context = manager;
  NetworkState::GetInstance()->SetHooks(hooks);
}

void apply_network_change_to_core(SyncManager& manager, NetworkKind kind) {
  CoreLock core;
  // The shutdown test runs under the core lock, before the network lock is taken, so a manager
  // that is stopping is left alone.
  if (manager.IsShuttingDown()) return;
  NetworkLock net;
  manager.StopAll();
  SyncDiscovery::ExpireAll();
  SyncDiscovery::ResetBroadcastCounts();
  SyncTracker::Clear();
  // Any kind other than kNetworkNone counts as a network being available.
  manager.GetActiveWarnings().SetNetworkAvailable(kind != kNetworkNone);
  // With kNetworkNone the folders stay stopped until a later change brings a network.
  if (kind != kNetworkNone) manager.StartAll();
  // The user's other devices see this device's new address.
  if (SyncMasterFolder* master = manager.GetMasterFolderController().GetMasterFolder(); master && kind != kNetworkNone)
    master->UpdateDeviceAddress();
}
