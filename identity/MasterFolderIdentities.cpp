// The identities of the master folder: the user identity in "identity.dat",
// which a joining device takes as its own, and the database of known
// identities under "identities" (trusted) and "identities/untrusted".
#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdFolderRecords.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "identity/UserIdentity.h"
#include "runtime/CoreLock.h"

// Reads "identity.dat" and installs it as the host's identity, unless the host already holds one
// with the same id. On success, whichever branch ran, it marks the identity as present
// (connect_state_ 2), tells the global listeners once if a load had been waiting, and sets up the
// folder modes and folders again. It returns false and changes nothing when the folder is
// disconnected, the manager is not ready, or the file is missing or invalid.
bool SyncMasterFolder::LoadIdentity() {
  Log("Loading identity");
  ASSERT_CORE_LOCKED();
  if (disconnected_) {
    Log("[load identity] aborted: MD is disconnected");
    return false;
  }
  if (!host_->IsManagerReady()) {
    Log("[load identity] sync manager is not initialized");
    return false;
  }
  BencEntity dict;
  if (!LoadBencodeFile(path_, "identity.dat", &dict)) {
    Log("[load identity] no identity");
    return false;
  }
  auto loaded = std::make_shared<UserIdentity>(dict);
  if (!loaded->IsValid()) {
    Log("[load identity] identity not valid");
    return false;
  }
  std::shared_ptr<UserIdentity> present = host_->GetIdentity();
  // With equal ids the host keeps its own object and the copy just read from the file is dropped.
  if (present && present->GetId() == loaded->GetId()) {
    Log("[load identity] %s | %s", present->GetId().c_str(), loaded->GetId().c_str());
    Log("[load identity] identity not updated");
  } else {
    Log("[load identity] %s | %s", present ? present->GetId().c_str() : "---", loaded->GetId().c_str());
    Log("[load identity] identity updated");
    host_->SetIdentity(loaded);
  }
  connect_state_ = 2;
  // waiting_identity_ is set only by TryLoadIdentity after a failed load. Clearing it here means
  // OnIdentityUpdated fires once, on the first load that succeeds after that.
  if (waiting_identity_) {
    waiting_identity_ = false;
    TellGlobal([this](SyncCoreListener* l) { l->OnIdentityUpdated(this); });
  }
  CleanSelfFolderModes();
  InitWithCurrentFolders();
  return true;
}

// A failed attempt is remembered, so that the later successful LoadIdentity notifies the
// listeners.
void SyncMasterFolder::TryLoadIdentity() {
  if (!LoadIdentity()) waiting_identity_ = true;
}

// Writes the host's identity, through its own Save, into "identity.dat". Once an identity exists,
// the state is set and the folders are initialised even when the write fails; only the return
// value reports the failure. Unlike LoadIdentity, it clears waiting_identity_ without telling any
// listener.
bool SyncMasterFolder::SaveIdentity() {
  Log("Saving identity");
  if (!host_->IsManagerReady()) {
    Log("[save identity] sync manager is not initialized");
    return false;
  }
  std::shared_ptr<UserIdentity> identity = host_->GetIdentity();
  if (!identity) {
    Log("[save identity] no identity");
    return false;
  }
  BencEntity dict;
  dict.init_dict();
  bool ok = identity->Save(dict) && SaveBencodeFile(path_, "identity.dat", dict);
  Log(ok ? "[save identity] identity saved" : "[save identity] failed to save identity");
  waiting_identity_ = false;
  connect_state_ = 2;
  InitWithCurrentFolders();
  return ok;
}

// Fills identity_db_ with each valid identity file found in "identities" (trusted) and
// "identities/untrusted" (untrusted). A missing or unlistable directory is skipped, and so is an
// unreadable or invalid file. The host's own identity is added last, as trusted.
bool SyncMasterFolder::LoadIdentityDB() {
  Log("Loading identity DB");
  ASSERT_CORE_LOCKED();
  if (!CheckReady("load identity DB")) {
    Log("Failed to load identity DB");
    return false;
  }
  AreaState& area = areas_[kMdAreaIdentities];
  // The area flags block a second load while one is running.
  if (area.loading) {
    Log("loading identity DB is already in progress");
    return false;
  }
  area.loading = true;
  const struct {
    const char* dir;
    bool trusted;
  } dirs[] = {{"identities", true}, {"identities/untrusted", false}};
  for (const auto& d : dirs) {
    qstring full = GetFullPath(d.dir);
    std::vector<qstring> names;
    if (!is_directory(full.c_str()) || list_directory(names, full.c_str(), false) != 0) continue;
    for (const qstring& name : names) {
      BencEntity dict;
      if (!LoadBencodeFile(path_, path_join(d.dir, name), &dict)) continue;
      auto identity = std::make_shared<UserIdentity>(dict);
      if (identity->IsValid()) identity_db_.AddIdentity(identity, d.trusted);
    }
  }
  if (std::shared_ptr<UserIdentity> own = host_->GetIdentity()) identity_db_.AddIdentity(own, true);
  area.loading = false;
  area.loaded = true;
  area.reload = false;
  return true;
}

// Writes each known identity, apart from the host's own, as a public-only file named by its id
// into the directory that matches its trust. An existing target file is never rewritten. Write
// failures do not change the return value; they only set area.save.
bool SyncMasterFolder::SaveIdentityDB() {
  Log("Saving identity DB");
  ASSERT_CORE_LOCKED();
  if (!CheckReady("save identity DB")) {
    Log("Failed to save identity DB");
    return false;
  }
  AreaState& area = areas_[kMdAreaIdentities];
  if (area.loading) {
    Log("saving identity DB is already in progress");
    return false;
  }
  qv_assert(!area.saving);
  area.saving = true;
  const qstring trusted_dir = "identities";
  const qstring untrusted_dir = "identities/untrusted";
  EnsureDirectory(trusted_dir);
  EnsureDirectory(untrusted_dir);
  std::shared_ptr<UserIdentity> own = host_->GetIdentity();
  bool ok = true;
  identity_db_.ForEachIdentity([&](const std::shared_ptr<UserIdentity>& identity, bool trusted) {
    // The own identity lives in "identity.dat" only, with its private keys.
    if (!identity || (own && identity->GetId() == own->GetId())) return true;
    const qstring& id = identity->GetId();
    // An id that IsRecordUserId refuses is never used as a file name.
    if (!IsRecordUserId(id)) return true;
    qstring untrusted = path_join(untrusted_dir, id);
    qstring target = trusted ? path_join(trusted_dir, id) : untrusted;
    // An identity that has become trusted loses its untrusted file, so it ends up in one directory
    // only.
    if (trusted && is_regular_file(GetFullPath(untrusted).c_str())) DeleteRecordFile(path_, untrusted);
    if (is_regular_file(GetFullPath(target).c_str())) return true;
    BencEntity dict;
    dict.init_dict();
    if (!identity->SavePublic(dict) || !SaveBencodeFile(path_, target, dict)) ok = false;
    return true;
  });
  // The dirty flag is cleared even after a failed write; area.save = !ok is what asks for another
  // save.
  identity_db_.ClearDirty();
  area.saving = false;
  area.save = !ok;
  return true;
}

void SyncMasterFolder::OnNewIdentityAdded() {
  Log("OnNewIdentityAdded");
  if (disconnected_) {
    Log("MD is disconnected");
    return;
  }
  // Only schedules the save of the identities area; the files are written later.
  RequestSave(kMdAreaIdentities);
}
