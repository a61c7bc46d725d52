// The folder object's core-facing state and its files controller (see
// SyncFolder.h).
#include "sync/SyncFolder.h"

#include "core/CoreLock.h"
#include "core/gui/SettingsRecords.h"
#include "crypto/FolderKey.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/Random.h"
#include "foundation/SyncSerializer.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "sync/PeerID.h"

namespace {

// Load failures of a stored folder.
constexpr int32_t kNoKey = 201;
constexpr int32_t kNoPath = 100;

uint64_t new_folder_id() {
  uint64_t id = 0;
  while (id == 0) random_bytes(&id, sizeof id);
  return id;
}

}  // namespace

SyncFolder::SyncFolder(const char* path, std::shared_ptr<FolderKey> key, int32_t access_mode, uint64_t id)
    : path_(path), key_(std::move(key)), access_mode_(access_mode), id_(id) {}

SyncFolder::~SyncFolder() {
  if (controller_) controller_->Shutdown();
}

Vector<uint8_t> SyncFolder::GetShareId() const { return key_ ? key_->GetShareId() : Vector<uint8_t>(); }

bool SyncFolder::IsWritable() const { return key_ && key_->CanWrite(); }

void SyncFolder::OpenJournal() {
  if (id_ == 0) id_ = new_folder_id();
  Vector<uint8_t> id = key_ ? key_->GetReadOnlyId() : Vector<uint8_t>();
  journal_ = std::make_shared<FolderJournal>();
  journal_->Open(id_, get_folder_log_id(id.begin(), static_cast<size_t>(id.size())));
}

bool SyncFolder::InitFiles(bool force) {
  if (!key_) {
    error_ = kNoKey;
    return false;
  }
  OpenJournal();
  controller_ = SyncFilesController::Create(0);
  controller_->Init(path_, key_, force, selective_, this, journal_);
  // A folder whose files cannot be indexed at all (no strategy for its
  // key) is not added; an identity file in error is reported and recovers.
  if (controller_->GetErrorCode() == SyncFilesController::kNoStrategyError) {
    error_ = SyncFilesController::kNoStrategyError;
    controller_->Shutdown();
    controller_.reset();
    return false;
  }
  return true;
}

void SyncFolder::Pause(bool) {
  if (paused_) return;
  paused_ = true;
  listeners_.Deliver([this](SyncCoreListener* l) { l->OnSyncFolderPaused(this); });
}

void SyncFolder::Unpause(bool) {
  if (!paused_) return;
  paused_ = false;
  listeners_.Deliver([this](SyncCoreListener* l) { l->OnSyncFolderResumed(this); });
}

void SyncFolder::Start() { stopped_ = false; }

void SyncFolder::Stop() { stopped_ = true; }

void SyncFolder::SecondsTick() {
  if (controller_) controller_->Tick();
}

bool SyncFolder::Load(BencEntity& dict, ListenerRegistry<SyncCoreListener>&) {
  // The older layout kept the key's text at the top of the dictionary.
  if (dict.find("secret") && !dict.find("key")) {
    BencEntity key;
    key.init_dict();
    if (const BencEntity* secret = dict.find("secret")) {
      BencEntity copy;
      copy.copy_from(*secret);
      key.insert("secret", copy);
    }
    if (const BencEntity* pub = dict.find("pub_key")) {
      BencEntity copy;
      copy.copy_from(*pub);
      key.insert("pub_key", copy);
    }
    dict.erase("secret");
    dict.erase("pub_key");
    dict.insert("key", key);
  }
  CoreLock lock;
  const BencEntity* key = dict.find("key");
  if (key && key->is_dict()) {
    auto unmanaged = std::make_shared<UnmanagedFolderKey>(*key);
    if (unmanaged->IsValid()) key_ = std::move(unmanaged);
  }
  if (!key_ || key_->IsInvitation()) {
    error_ = kNoKey;
    return false;
  }
  access_mode_ = key_->CanWrite() ? 0 : 1;
  id_ = static_cast<uint64_t>(dict.get_int64("folder_id", 0));
  OpenJournal();
  path_ = dict.get_string("path");
  if (path_.empty()) {
    error_ = kNoPath;
    return false;
  }
  paused_ = dict.get_int("stopped_by_user", dict.get_int("paused", 0)) != 0;
  selective_ = dict.get_int("selective_sync", 0) != 0;
  controller_ = SyncFilesController::Create(dict.get_int("fc_type", 0));
  if (!controller_) {
    error_ = kNoKey;
    return false;
  }
  lock.Unlock();
  // A folder without a strategy for its key stays listed, in error, and is
  // written back as it was.
  if (!controller_->ReadDatabase(path_, key_, dict, selective_, this, journal_))
    log_info(0x8000, "SF: folder \"%s\" is kept without indexing its files", path_.c_str());
  lock.Lock();
  if (journal_) journal_->Write("Loaded folder %s, SA = %d", path_.c_str(), selective_ ? 0 : 1);
  return true;
}

bool SyncFolder::WriteState(SyncSerializer& out) const {
  out.WriteRaw("d");
  out.WriteString("folder_id");
  out.WriteInt64(static_cast<int64_t>(id_));
  out.WriteString("folder_type");
  out.WriteInt(GetFolderType());
  out.WriteString("path");
  out.WriteBytes(path_.data(), path_.size());
  if (key_) {
    BencEntity key;
    key.init_dict();
    key_->Save(key);
    out.WriteString("key");
    out.WriteEntity(key);
  }
  out.WriteString("paused");
  out.WriteInt(paused_ ? 1 : 0);
  out.WriteString("selective_sync");
  out.WriteInt(selective_ ? 1 : 0);
  if (controller_) controller_->SaveSettings(out);
  out.WriteRaw("e");
  return true;
}

bool SyncFolder::AddListenerEntry(SyncCoreListener* listener, const char* name) {
  return listeners_.Add(listener, name);
}

bool SyncFolder::RemoveListenerEntry(SyncCoreListener* listener) { return listeners_.Remove(listener); }

void SyncFolder::Remove(bool from_all_devices, bool) {
  if (controller_) controller_->Shutdown();
  listeners_.Deliver([this, from_all_devices](SyncCoreListener* l) { l->OnSyncFolderRemoved(this, from_all_devices); });
}

void SyncFolder::GetTransferStatus(int64_t out[6]) const {
  for (int i = 0; i < 6; i++) out[i] = 0;
}

std::shared_ptr<SyncPeer> SyncFolder::FindPeer(const PeerID&) const { return nullptr; }

int64_t SyncFolder::RuzOzuredFilesStat() const {
  int64_t count = 0, size = 0;
  if (controller_) controller_->GetDownloadedFilesStats(&count, &size);
  return count;
}

// ---------------------------------------------------------------------------
// What the files controller tells

void SyncFolder::OnRootFolderMissing() {
  log_info(0x8000, "SF: the root of folder \"%s\" was moved or deleted", path_.c_str());
}

void SyncFolder::CheckEntryTime(SyncFileEntry* entry) {
  if (entry->GetMTime() - seconds_clock() > g_settings.sync_max_time_diff)
    listeners_.Deliver([this, entry](SyncCoreListener* l) { l->OnInvalidModificationTime(entry, this); });
}

void SyncFolder::OnLocalEntryAdded(SyncFileEntry* entry) {
  if (entry->GetType() == SyncFileEntry::kFile) {
    qstring path = entry->GetLogicalPath();
    listeners_.Deliver([this, &path](SyncCoreListener* l) { l->OnLocalFileAdded(path.c_str(), this); });
  }
  CheckEntryTime(entry);
}

void SyncFolder::OnLocalEntryChanged(SyncFileEntry* entry) {
  if (entry->GetType() == SyncFileEntry::kFile) {
    qstring path = entry->GetLogicalPath();
    listeners_.Deliver([this, &path](SyncCoreListener* l) { l->OnLocalFileChanged(path.c_str(), this); });
  }
  CheckEntryTime(entry);
}

void SyncFolder::OnLocalEntryRemoved(SyncFileEntry* entry) {
  if (entry->GetType() != SyncFileEntry::kFile) return;
  qstring path = entry->GetLogicalPath();
  listeners_.Deliver([this, &path](SyncCoreListener* l) { l->OnLocalFileRemoved(path.c_str(), this); });
}

void SyncFolder::OnConflictNameSet(SyncFileEntry* entry) {
  listeners_.Deliver([this, entry](SyncCoreListener* l) { l->OnFileRenamedLocally(entry, this); });
}

void SyncFolder::OnBusyBegin() {
  listeners_.Deliver([this](SyncCoreListener* l) { l->OnSyncFolderBusyBegin(this); });
}

void SyncFolder::OnBusyEnd() {
  listeners_.Deliver([this](SyncCoreListener* l) { l->OnSyncFolderBusyEnd(this); });
}

void SyncFolder::OnEntryLocked(SyncFileEntry* entry, bool locked) {
  if (locked) listeners_.Deliver([this, entry](SyncCoreListener* l) { l->OnFileLocked(this, entry); });
}

void SyncFolder::OnInvalidatedCountChanged(int32_t count) {
  listeners_.Deliver([this, count](SyncCoreListener* l) { l->OnInvalidatedFilesCountChanged(this, count); });
}

void SyncFolder::OnFolderError(int32_t code) {
  CoreLock lock;
  listeners_.Deliver([this, code](SyncCoreListener* l) { l->OnSyncFolderError(this, code); });
}
