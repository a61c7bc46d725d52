// What a management console's "policy" and "action" messages do to this
// device: the servers a managed folder uses, the folders it must have with
// their paths and preferences, settings by name, the speed schedule, and the
// log upload. Sync thread, core lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/templates.h"
#include "reports/ManagementPolicyHandler.h"

class BencEntity;
class FolderKey;
class SyncFolder;
class SyncManager;

class ManagementPolicy : public ManagementPolicyHandler {
 public:
  // What the policy reaches beyond the manager; each has the product's
  // behaviour by default, a test replaces them.
  struct Hooks {
    // A folder's labels changed: its tracker announcement runs again now.
    std::function<void(SyncFolder& folder)> announce;
    // Settings changed: the network layer and the transfer session take
    // them, without closing any connection.
    std::function<void()> reapply_network;
    // Starts the log upload to the URL with the token; false when none was
    // started.
    std::function<bool(const qstring& url, const qstring& token)> upload_logs;
    // "%HOME%" and "%DOWNLOADS%".
    std::function<qstring()> home;
    std::function<qstring()> downloads;
  };

  explicit ManagementPolicy(SyncManager& manager);
  Hooks& hooks() { return hooks_; }

  bool ApplyPolicy(ManagementPolicyContext& client, const BencEntity& policy) override;
  bool OnAction(ManagementPolicyContext& client, const BencEntity& action) override;

  // Whether any of the four lists had an entry (only then is anything set).
  bool ApplyConnectivitySettings(ManagementPolicyContext& client, const BencEntity& settings);
  // True when every item applied; extra folders go only then, and a section
  // without an "items" list changes nothing.
  bool ApplyFolders(ManagementPolicyContext& client, const BencEntity& folders);
  // The folder's id, or 0 when the item's folder is not there.
  uint64_t ApplyFolderItem(ManagementPolicyContext& client, const BencEntity& item);
  // Moves an existing folder to the policy's path; false when it stays.
  bool UpdateManagedFolder(ManagementPolicyContext& client, SyncFolder& folder, const std::shared_ptr<FolderKey>& key,
                           const qstring& path);
  void ApplyFolderPreferences(SyncFolder& folder, const BencEntity& preferences);
  // "%HOME%", "%DOWNLOADS%" and "%FOLDERS_STORAGE%", each at its first
  // occurrence only.
  qstring ExpandPathMacros(const qstring& path);
  // The first "{MANAGEMENT_HOST}" becomes the host name of "host:port".
  static qstring ReplaceManagementHost(const std::string& host, const qstring& text);
  // True when every key named a setting and every value was taken; the
  // acceptable values are stored whatever the others do.
  bool ApplyAdvancedSettings(ManagementPolicyContext& client, const BencEntity& settings);

  // The folders storage: "folders_storage_path", else the downloads folder,
  // taken at the first use and kept.
  const qstring& FoldersStorage();

 private:
  SyncManager& manager_;
  Hooks hooks_;
  bool storage_known_ = false;
  qstring storage_;
};

// The process's handler, registered with the management client (start-up).
void InstallManagementPolicy(SyncManager& manager);
