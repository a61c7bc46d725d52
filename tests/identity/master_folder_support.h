// A simulated device for the master folder tests: a host with its own device
// id, name, identity, folders and listener list, and a master folder in a
// directory of its own. Copying record files between two devices' directories
// stands for the synchronisation.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "foundation/bencoding.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"
#include "runtime/SyncThreadMessage.h"
#include "runtime/settings.h"
#include "tests/common/temp_dir.h"
#include "tests/identity/test_identities.h"

namespace md_test {

// Counts the master-folder events a device's listeners hear.
struct Events : SyncCoreListener {
  void OnNewDeviceFound(const PeerID&) override { new_devices++; }
  void OnDevicesLoaded() override { devices_loaded++; }
  void OnIncompatibleDeviceDetected(const PeerID& device) override {
    incompatible++;
    incompatible_device = device;
  }
  PeerID incompatible_device;
  void OnIncompatibleDeviceCleared() override { compatible++; }
  void OnIdentityUpdated(SyncMasterFolder*) override { identity_updated++; }
  void OnMasterFolderInitialized(SyncMasterFolder*) override { initialized++; }
  void OnFoldersChangesApplied() override { applied++; }
  void OnLocalStorageChanged() override { storage_changed++; }
  int storage_changed = 0;
  void OnMasterFolderSet(SyncMasterFolder*) override { set++; }
  void OnMasterFolderDisconnected() override { disconnected++; }
  void OnMasterFolderConnectTimeout() override { connect_timeouts++; }
  void OnMasterFolderSyncTimeout() override { sync_timeouts++; }
  int set = 0, disconnected = 0, connect_timeouts = 0, sync_timeouts = 0;
  int applied = 0;
  int new_devices = 0, devices_loaded = 0, incompatible = 0, compatible = 0, identity_updated = 0, initialized = 0;
};

// A master folder whose peers may still hold files it lacks.
class TestMaster : public SyncMasterFolder {
 public:
  using SyncMasterFolder::SyncMasterFolder;
  bool up_to_date = true;

 protected:
  bool IsUpToDate() const override { return up_to_date; }
};

class Device : public MasterFolderHost {
 public:
  Device(uint8_t n, const qstring& master_key) : key_text(master_key) {
    // Every setting at its default.
    Settings::ResetForTest();
    for (size_t i = 0; i < PeerID::kSize; i++) id.data()[i] = static_cast<uint8_t>(n * 31 + i);
    name = "device-" + std::to_string(n);
    identity = ident_test::user(0);
  }
  ~Device() override {
    CoreLock lock;
    if (master) std::erase(folders, static_cast<SyncFolder*>(master.get()));
    master.reset();
    for (SyncFolder* f : folders) delete f;
  }

  // The master folder, started (as the manager starts a loaded one).
  TestMaster& Start() {
    CoreLock lock;
    std::filesystem::create_directories(Root());
    master = std::make_unique<TestMaster>(this, Root().c_str(), CreateUnmanagedFolderKey(key_text.c_str()));
    folders.push_back(master.get());
    listeners.Add(&events, "events");
    master->AddListenerEntry(&events, "events");
    master->Init();
    return *master;
  }
  // A local folder with a new key.
  SyncFolder* AddFolder(const std::string& folder_name, uint64_t folder_id) {
    std::string path = dir / folder_name;
    auto* f = new SyncFolder(path.c_str(), CreateUnmanagedFolderKey(SyncSecret::GenerateV2().c_str()), 0, folder_id);
    folders.push_back(f);
    return f;
  }
  // The master folder's directory, inside the device's scratch directory.
  std::string Root() const { return dir / "md"; }
  std::string Path(const std::string& relative) const { return Root() + "/" + relative; }

  bool IsManagerReady() const override { return ready; }
  PeerID GetMyPeerId() const override { return id; }
  qstring GetDeviceName() const override { return name.c_str(); }
  void SetDeviceName(const char* value) override { name = value; }
  std::shared_ptr<UserIdentity> GetIdentity() const override { return identity; }
  int32_t SetIdentity(std::shared_ptr<UserIdentity> value) override {
    identity = std::move(value);
    identities_set++;
    return 0;
  }
  const std::vector<SyncFolder*>& GetFolders() const override { return folders; }
  ListenerRegistry<SyncCoreListener>& GlobalListeners() override { return listeners; }
  int64_t GetUsedBySync() override { return used_by_sync; }
  qstring GetFoldersStoragePath() const override { return dir.path().c_str(); }
  int32_t GetDefaultSyncLevel() const override { return default_level; }
  void SendStatEvent(const char*, const char*) override { stat_events++; }
  void PostToSyncThread(SyncThreadMessage* message) override { posted.emplace_back(message); }
  // A folder object at the path (its directory made), as the manager adds
  // one; `refuse_creation` makes every creation fail with that code.
  SyncFolder* CreateFolder(const char* path, const std::shared_ptr<FolderKey>& key, uint32_t, uint64_t folder_id,
                           int32_t* error) override {
    if (refuse_creation) {
      *error = refuse_creation;
      return nullptr;
    }
    std::filesystem::create_directories(path);
    auto* f = new SyncFolder(path, key, 0, folder_id);
    folders.push_back(f);
    created.push_back(path);
    *error = 0;
    listeners.Deliver([f](SyncCoreListener* l) { l->OnSyncFolderAdded(f); });
    return f;
  }
  bool RemoveFolderById(uint64_t folder_id, bool from_all_devices) override {
    for (size_t i = 0; i < folders.size(); i++) {
      if (folders[i]->GetId() != folder_id || folders[i] == master.get()) continue;
      // Out of the list first, as the manager does, then told and deleted.
      SyncFolder* f = folders[i];
      folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(i));
      listeners.Deliver([f, from_all_devices](SyncCoreListener* l) { l->OnSyncFolderRemoved(f, from_all_devices); });
      delete f;
      removed.push_back(folder_id);
      return true;
    }
    return false;
  }
  // The controller's creation: a master folder in the device's directory,
  // from the key text (this device's key when empty).
  SyncMasterFolder* AddMasterFolder(const char* key_text, int32_t* error) override {
    if (refuse_creation) {
      *error = refuse_creation;
      return nullptr;
    }
    if (key_text && *key_text) this->key_text = key_text;
    Start();
    *error = 0;
    return master.get();
  }
  bool RemoveMasterFolder(SyncMasterFolder* m) override {
    if (!master || m != master.get()) return false;
    CoreLock lock;
    std::erase(folders, static_cast<SyncFolder*>(master.get()));
    master->Remove(true, false);
    master.reset();
    masters_removed++;
    return true;
  }
  SyncFolder* Local(uint64_t folder_id) const {
    for (SyncFolder* f : folders)
      if (f->GetId() == folder_id && f != master.get()) return f;
    return nullptr;
  }

  // Runs the posted messages.
  void RunPosted() {
    auto run = std::move(posted);
    for (auto& m : run) m->Execute();
  }

  TempDir dir;
  qstring key_text;
  PeerID id;
  std::string name;
  std::shared_ptr<UserIdentity> identity;
  bool ready = true;
  int32_t default_level = 2;
  int64_t used_by_sync = 0;
  int stat_events = 0;
  int identities_set = 0;
  int32_t refuse_creation = 0;
  int masters_removed = 0;
  std::vector<std::string> created;
  std::vector<uint64_t> removed;
  std::vector<SyncFolder*> folders;
  ListenerRegistry<SyncCoreListener> listeners;
  Events events;
  std::vector<std::unique_ptr<SyncThreadMessage>> posted;
  std::unique_ptr<TestMaster> master;
};

// Copies a subtree of one device's master folder to another's, as the
// synchronisation would.
inline void Carry(const Device& from, Device& to, const std::string& relative) {
  std::filesystem::copy(from.Path(relative), to.Path(relative),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

inline BencEntity ReadRecord(const std::string& path) {
  std::filesystem::path p(path);
  BencEntity e;
  LoadBencodeFile(p.parent_path().c_str(), p.filename().c_str(), &e);
  return e;
}

inline void WriteRecord(const std::string& path, const BencEntity& dict) {
  std::filesystem::path p(path);
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(SaveBencodeFile(p.parent_path().c_str(), p.filename().c_str(), dict));
}

}  // namespace md_test
