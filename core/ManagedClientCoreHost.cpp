// The core's side of the management client (see ManagedClientCoreHost.h).
#include "core/ManagedClientCoreHost.h"

#include <atomic>

#include "core/SyncManager.h"
#include "core/linux/src/SyncConfig.h"

// Registration is passed straight to the sync manager, which decides on duplicates and answers
// with its result.
bool ManagedClientCoreHost::AddListener(SyncCoreListener* listener, const char* name) {
  return manager_.AddListener(listener, name);
}

bool ManagedClientCoreHost::RemoveListener(SyncCoreListener* listener) { return manager_.RemoveListener(listener); }

std::vector<SyncFolder*> ManagedClientCoreHost::Folders() { return manager_.GetFolders(); }

namespace {
// Held atomically so that the source can be set and read from different threads without a lock; it
// starts null, so FolderDownState answers 0 until a source is registered.
std::atomic<FolderDownStateSource> g_down_state_source{nullptr};
}  // namespace

void SetFolderDownStateSource(FolderDownStateSource source) { g_down_state_source.store(source); }
FolderDownStateSource GetFolderDownStateSource() { return g_down_state_source.load(); }

int32_t ManagedClientCoreHost::FolderDownState(const SyncFolder* folder) {
  const FolderDownStateSource source = GetFolderDownStateSource();
  // Either a missing source or a null folder gives 0, the "none" state, without calling the
  // source.
  return source && folder ? source(folder) : 0;
}

qstring ManagedClientCoreHost::DeviceName() { return manager_.GetDeviceName(); }

std::shared_ptr<const ManagementServerSettings> ConfiguredManagementServer(const SyncCoreListener* listener) {
  // The cast gives null for any listener that is not a SyncConfig, so such a listener, like a
  // configuration with an empty management host, yields no settings.
  const auto* config = dynamic_cast<const SyncConfig*>(listener);
  if (!config || config->management_host.empty()) return nullptr;
  auto settings = std::make_shared<ManagementServerSettings>();
  settings->host = config->management_host;
  settings->bootstrap_token = config->bootstrap_token;
  // An empty fingerprint leaves the settings' fingerprint unset instead of pointing it at an empty
  // byte vector.
  if (!config->cert_authority_fingerprint.empty())
    settings->fingerprint = std::make_shared<Vector<uint8_t>>(config->cert_authority_fingerprint);
  settings->disable_cert_check = config->disable_cert_check;
  return settings;
}
