// The folder object: set-up, the state file and the availability file, the
// run state, path changes, status and what the files controller tells (see
// SyncFolder.h).
#include "sync/SyncFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "crypto/FolderKey.h"
#include "crypto/ManagedFolderKey.h"
#include "files/FilesAvailability.h"
#include "files/FolderIdFile.h"
#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTrashFolder.h"
#include "foundation/Clock.h"
#include "foundation/ErrorCodes.h"
#include "foundation/FileUtil.h"
#include "foundation/Random.h"
#include "foundation/SyncSerializer.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "runtime/NetworkLock.h"
#include "runtime/ScheduledTask.h"
#include "runtime/SettingsRecords.h"
#include "runtime/StateSaveRequest.h"
#include "runtime/UsageReports.h"
#include "runtime/settings.h"
#include "sync/AvailabilityFile.h"
#include "sync/FolderDiscovery.h"
#include "sync/FolderHost.h"
#include "sync/FolderKeyLoader.h"
#include "sync/FolderRegistry.h"
#include "sync/FolderSetup.h"
#include "sync/PeerID.h"
#include "sync/StoredPeers.h"
#include "sync/SyncFolderDownloads.h"
#include "transfer/TorrentFile.h"
#include "transfer/TorrentSession.h"

namespace {

// Draws random 64-bit values until one is nonzero. Zero is never returned because OpenJournal
// treats an id of 0 as "no id yet" and calls this to get one.
uint64_t new_folder_id() {
  uint64_t id = 0;
  while (id == 0) random_bytes(&id, sizeof id);
  return id;
}

// What the availability file kept of each current peer becomes that peer's
// pieces again, for every entry whose info hash it names (entry and peer
// indices are those of the run that wrote it). Records of an unknown state,
// or with more pieces than the entry has, are left out.
void ApplyStoredAvailability(SyncFilesController& controller, const std::vector<std::shared_ptr<SyncPeer>>& peers,
                             const std::map<PeerID, uint32_t>& stored_peers,
                             const SyncFilesController::StoredEntryIndices& stored_entries,
                             const FilesAvailability& stored) {
  // Each row pairs a peer's current availability index with the index the file gave it. Peers the
  // file does not name, and peers with a negative current index, get no row, so nothing is applied
  // to them.
  std::vector<std::pair<int32_t, int32_t>> rows;  // current index, stored index
  for (const auto& peer : peers) {
    auto it = stored_peers.find(peer->GetId());
    if (it != stored_peers.end() && peer->GetAvailabilityIndex() >= 0)
      rows.emplace_back(peer->GetAvailabilityIndex(), static_cast<int32_t>(it->second));
  }
  SyncFileEntryTree* tree = controller.GetTree();
  // With no matching peers, or no tree of entries to walk, there is nothing to restore.
  if (rows.empty() || !tree) return;
  FilesAvailability& table = controller.GetAvailability();
  // The stored entry indices are keyed by a 20-byte array, so each entry's info hash is copied
  // into one for the lookup.
  std::array<uint8_t, 20> hash;
  for (auto it = tree->Begin(); it != tree->End(); it.Next()) {
    const SyncFileEntry* entry = it.Get()->entry;
    if (!entry) continue;
    memcpy(hash.data(), entry->GetInfoHash(), hash.size());
    auto found = stored_entries.find(hash);
    if (found == stored_entries.end()) continue;
    EntryPieces pieces = EntryPieces::Of(*entry);
    // Entries with a negative pieces index have no place in the availability table, so they are
    // skipped.
    if (pieces.index < 0) continue;
    for (const auto& [current, row] : rows) {
      const EntryAvailability* record = stored.GetRecord(row, found->second);
      // A record is skipped when it is missing, when its have_count is negative (unknown state),
      // or when the count exceeds the entry's pieces. For example, a record claiming 10 pieces for
      // an 8-piece entry is dropped.
      if (!record || record->have_count < 0 || static_cast<uint64_t>(record->have_count) > pieces.pieces) continue;
      // The stored bitfield is written under the peer's current index. The stored index was used
      // only to find the record.
      table.SetPeerPieces(current, pieces, record->have_count, record->bitfield.begin(),
                          static_cast<size_t>(record->bitfield.size()));
    }
  }
}

}  // namespace

// Amounts, speeds and traffic are summed. The ETAs take the larger value, because the combined
// transfers end no sooner than the slowest one.
SyncFolder::Statistics& SyncFolder::Statistics::operator+=(const Statistics& o) {
  bytes_to_download += o.bytes_to_download;
  bytes_to_upload += o.bytes_to_upload;
  download_speed += o.download_speed;
  upload_speed += o.upload_speed;
  download_eta = std::max(download_eta, o.download_eta);
  upload_eta = std::max(upload_eta, o.upload_eta);
  bytes_received += o.bytes_received;
  bytes_sent += o.bytes_sent;
  return *this;
}

// callback_target_ points at the folder with a deleter that does nothing. Requests can then hold
// weak references without owning the folder, and resetting it makes all of those references
// expire. The merge gate's canceller drops each merge it cancels.
SyncFolder::SyncFolder() : callback_target_(this, [](SyncTcpReqCallback*) {}) {
  merge_gate_.SetCanceller([this](SyncTcpReq* request) { DropMerge(request); });
}

// This constructor stores the path as given, unnormalized, as both the current and the requested
// path. It creates no tasks and opens no journal.
SyncFolder::SyncFolder(const char* path, std::shared_ptr<FolderKey> key, int32_t access_mode, uint64_t id)
    : SyncFolder() {
  requested_path_ = path;
  path_ = path;
  key_ = std::move(key);
  access_mode_ = access_mode;
  id_ = id;
}

// Teardown runs under the core lock in a fixed order. Invitations end first, then request
// delivery, the access-list listener, discovery, merges and the controller. After that, transfers
// are detached, peer requests are cancelled, listeners are told, and the tasks are reset last.
SyncFolder::~SyncFolder() {
  // The known hosts cancel their own lookups.
  CoreLock lock;
  // The invitations search and answer for the folder; they end first.
  invitations_.reset();
  // Requests still naming the folder deliver nothing from here on.
  callback_target_.reset();
  // The key may keep the list alive beyond the folder.
  if (access_list_) access_list_->SetListener(nullptr);
  // StartDiscovery hands the discovery this folder as its owner. Resetting it here stops owner
  // callbacks before the peers and tasks it might reach are torn down.
  discovery_.reset();
  // Pending merges are cancelled through the gate. The loop after this line ends only because each
  // DropMerge call takes the first entry out of merges_.
  merge_gate_.CancelAll();
  while (!merges_.empty()) DropMerge(merges_.begin()->first);
  if (controller_) controller_->Shutdown();
  {
    // Transfers that outlive the folder report their traffic to nobody.
    NetworkLock lock;
    // Any torrent whose folder_listener is this folder is cleared under the network lock. Later
    // traffic reports then find a null pointer, not a destroyed folder.
    for (TorrentFile* t : TorrentSession::Instance()->torrents())
      if (t->folder_listener == this) t->folder_listener = nullptr;
  }
  // Each peer's outstanding state request is cancelled and its pointer cleared, so no answer
  // arrives for a peer that is about to be released.
  for (const auto& peer : peers_) {
    if (SyncTcpReq* request = peer->GetStateRequest()) request->Cancel();
    peer->SetStateRequest(nullptr);
    // A task is the core lock's, like the folder's own.
    peer->task.reset();
  }
  // Peers are released before OnSyncFolderDestroyed, so listeners see a folder with no peers left.
  peers_.clear();
  listeners_.Deliver([this](SyncCoreListener* l) { l->OnSyncFolderDestroyed(this); });
  // Tasks belong to the core lock.
  connect_more_peers_task_.reset();
  update_peers_stat_task_.reset();
  reset_file_error_task_.reset();
  expire_failed_downloads_task_.reset();
  change_strategy_task_.reset();
}

// ---------------------------------------------------------------------------
// Set-up

void SyncFolder::CreateTasks() {
  // The reset-file-error interval drives both ResetFileError and ExpireFailedDownloads. Every
  // set-up path calls this first, so even a folder that fails set-up has its tasks and its
  // downloads object.
  int64_t file_error = g_settings.reset_file_error_interval;
  connect_more_peers_task_ = std::make_shared<ScheduledTask>(
      g_settings.connect_more_peers_interval,
      new ScheduledTaskVoidCallback<SyncFolder, &SyncFolder::ConnectMorePeers>(this), "ConnectMorePeers");
  update_peers_stat_task_ = std::make_shared<ScheduledTask>(
      g_settings.update_peer_stat_interval,
      new ScheduledTaskVoidCallback<SyncFolder, &SyncFolder::UpdatePeersStat>(this), "UpdatePeersStat");
  reset_file_error_task_ = std::make_shared<ScheduledTask>(
      file_error, new ScheduledTaskVoidCallback<SyncFolder, &SyncFolder::ResetFileError>(this), "ResetFileError");
  expire_failed_downloads_task_ = std::make_shared<ScheduledTask>(
      file_error, new ScheduledTaskCallback<SyncFolder, &SyncFolder::ExpireFailedDownloads>(this),
      "ExpireFailedDownloads");
  change_strategy_task_ = std::make_shared<ScheduledTask>(
      10, new ScheduledTaskCallback<SyncFolder, &SyncFolder::ChangeStrategy>(this), "ChangeStrategy");
  // The downloads object keeps a reference to this folder and is created after the tasks.
  downloads_ = std::make_unique<SyncFolderDownloads>(*this);
}

void SyncFolder::OpenJournal() {
  // A folder id of 0 means none was given or loaded, so a fresh random nonzero id is drawn before
  // the journal opens with it.
  if (id_ == 0) id_ = new_folder_id();
  journal_ = std::make_shared<FolderJournal>();
  journal_->Open(id_, GetLogId());
}

uint16_t SyncFolder::GetLogId() const {
  // The log tag comes from the key's read-only id. A folder without a key uses an empty id.
  Vector<uint8_t> id = key_ ? key_->GetReadOnlyId() : Vector<uint8_t>();
  return get_folder_log_id(id.begin(), static_cast<size_t>(id.size()));
}

// The shared defaults adjust the discovery settings and known hosts, and their result becomes the
// delete-to-trash switch.
void SyncFolder::ApplyFolderDefaults() { SetDeleteToTrash(::ApplyFolderDefaults(discovery_settings_, known_hosts_)); }

void SyncFolder::SetDeleteToTrash(bool on) {
  delete_to_trash_ = on;
  // Without a controller or archive only the flag is stored. TakeInvitedKey applies it again once
  // a controller exists.
  if (controller_ && controller_->GetArchive()) controller_->GetArchive()->SetEnabled(on);
}

// Reset initializes its new controller with a stub listener. Adopting it here points the
// controller's listener back at this folder.
void SyncFolder::AdoptController(std::shared_ptr<SyncFilesController> controller) {
  controller_ = std::move(controller);
  if (controller_) controller_->SetListener(this);
}

void SyncFolder::Init(const qstring& path, const qstring& requested_path, std::shared_ptr<FolderKey> key,
                      ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options) {
  // The skip_empty_check option is also passed as existing_content, so the controller treats a
  // folder whose emptiness was not checked as already holding content.
  SetUp(path, requested_path, std::move(key), listeners, options, options.skip_empty_check);
}

void SyncFolder::InitManaged(const qstring& path, const qstring& requested_path, std::shared_ptr<ManagedFolderKey> key,
                             ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options) {
  // A managed folder needs a key whose ACL is a StoredAccessList. Otherwise the tasks are still
  // created, so the folder can be torn down like any other, and the folder carries the invalid-key
  // error.
  if (!key || !std::dynamic_pointer_cast<StoredAccessList>(key->GetACL())) {
    CreateTasks();
    state_.SetError(kFolderErrorInvalidKey);
    return;
  }
  InitOptions managed = options;
  // A managed folder always uses controller type 0, whatever the options ask for.
  managed.controller_type = 0;
  // A new managed folder never takes over another folder's identity file.
  SetUp(path, requested_path, std::move(key), listeners, managed, false);
}

void SyncFolder::SetUp(const qstring& path, const qstring& requested_path, std::shared_ptr<FolderKey> key,
                       ListenerRegistry<SyncCoreListener>& listeners, const InitOptions& options,
                       bool existing_content) {
  // Tasks come first, so every early error return below still leaves a folder with tasks.
  CreateTasks();
  path_ = NormalizeFolderPath(path.c_str());
  requested_path_ = requested_path;
  key_ = std::move(key);
  if (!key_ || !key_->IsValid()) {
    state_.SetError(kFolderErrorInvalidKey);
    return;
  }
  // A managed key carries its folder's list: the folder keeps, saves and
  // listens to it, and its merges bring it together with the peers' lists.
  if (key_->GetKind() == FolderKey::kManaged)
    SetAccessList(std::dynamic_pointer_cast<StoredAccessList>(static_cast<ManagedFolderKey&>(*key_).GetACL()));
  // An access mode of 0 means read-write and 1 means read-only, following whether the key can
  // write.
  access_mode_ = key_->CanWrite() ? 0 : 1;
  // An id of 0 here makes OpenJournal generate a new id.
  id_ = options.folder_id;
  OpenJournal();

  // The directory check can refuse the path, for example a non-empty directory when neither the
  // skip nor the accept option is set. It can also return a corrected path, which replaces path_.
  FolderDirectoryCheck check;
  check.path = path_;
  check.service_folder = is_service_folder_;
  check.skip_empty_check = options.skip_empty_check;
  check.accept_non_empty = options.accept_non_empty;
  check.key_can_write = key_->CanWrite();
  FolderDirectoryResult dir = CheckFolderDirectory(check);
  if (dir.error) {
    state_.SetError(dir.error);
    return;
  }
  path_ = dir.path;

  FolderHost& host = GetFolderHost();
  // A global pause pauses the folder, except for the service folder. A global stop applies to all
  // folders.
  state_.Init(host.IsGloballyPaused() && !is_service_folder_, host.IsGloballyStopped());
  // The dates stay 0 until the controller comes up. A folder that fails here never gets dates or
  // listeners.
  date_added_ = last_modified_ = 0;
  controller_ = SyncFilesController::Create(options.controller_type);
  if (!controller_) {
    state_.SetError(kFolderErrorInvalidType);
    return;
  }
  controller_->Init(path_, key_, existing_content, selective_sync_, this, journal_);
  // A controller error ends set-up silently. GetError reports it through the controller's error
  // code.
  if (controller_->GetErrorCode() != 0) return;
  ApplyFolderDefaults();
  date_added_ = last_modified_ = seconds_clock();
  // The core's listener registrations are copied into the folder's own registry before the folder
  // announces itself as added.
  listeners.ForEachRegistration([this](SyncCoreListener* l, const char* name) { listeners_.Add(l, name); });
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderAdded(this); });
}

void SyncFolder::InitInvited(const qstring& path, const qstring& requested_path, const InvitedFolderParams& params,
                             ListenerRegistry<SyncCoreListener>& listeners, bool skip_empty_check) {
  CreateTasks();
  path_ = NormalizeFolderPath(path.c_str());
  requested_path_ = requested_path;
  FolderDirectoryCheck check;
  check.path = path_;
  check.service_folder = is_service_folder_;
  check.skip_empty_check = skip_empty_check;
  check.invited = true;
  FolderDirectoryResult dir = CheckFolderDirectory(check);
  if (dir.error) {
    state_.SetError(dir.error);
    return;
  }
  path_ = dir.path;
  // The invitation key is parsed from the parameters. It must be valid and must be an invitation
  // key, or the folder has no key at all.
  key_ = CreateUnmanagedFolderKey(params.invite_key.c_str());
  if (!key_ || !key_->IsValid() || !key_->IsInvitation()) {
    key_.reset();
    state_.SetError(kFolderErrorInvalidKey);
    return;
  }
  // An invited folder is read-only until TakeInvitedKey brings the real key.
  access_mode_ = 1;
  OpenJournal();
  FolderHost& host = GetFolderHost();
  state_.Init(host.IsGloballyPaused() && !is_service_folder_, host.IsGloballyStopped());
  ApplyFolderDefaults();
  // Without its invitation the key names no folder.
  FolderInvitations* invitations = EnsureInvitations();
  // EnsureInvitations returns null when no invitations maker is installed. That, or a refused
  // wait, leaves the folder with the invalid-key error.
  if (!invitations || !invitations->Wait(params)) {
    state_.SetError(kFolderErrorInvalidKey);
    return;
  }
  date_added_ = last_modified_ = seconds_clock();
  listeners.ForEachRegistration([this](SyncCoreListener* l, const char* name) { listeners_.Add(l, name); });
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderAdded(this); });
}

// ---------------------------------------------------------------------------
// The state file

bool SyncFolder::Load(BencEntity& dict, ListenerRegistry<SyncCoreListener>& listeners, std::string_view raw) {
  FolderRecord record;
  record.Read(dict);
  // The core lock is held for the load, except while the controller reads its database.
  CoreLock lock;
  CreateTasks();
  // A key record that is not a dictionary leaves key_ as it was before Load.
  if (record.key.is_dict()) {
    // Managed keys are restored for the device's identity.
    key_ = LoadFolderKey(GetFolderKeyIdentity(), record.key);
  }
  // An invitation key is only half a folder without its invitation.
  if (!key_ || (key_->IsInvitation() && !record.invite.is_dict())) {
    state_.SetError(kFolderErrorInvalidKey);
    return false;
  }
  id_ = record.folder_id;
  // The access list is read from record.acl here. That must come before record.acl is moved into
  // kept_ further down.
  if (key_->GetKind() == FolderKey::kManaged) LoadAccessList(record.acl);
  access_mode_ = key_->CanWrite() ? 0 : 1;
  OpenJournal();
  // A record without a path cannot be opened. The key and journal are already set at this point.
  if (record.path.empty()) {
    state_.SetError(kFolderErrorCannotOpen);
    return false;
  }
  path_ = NormalizeFolderPath(record.path.c_str());
  requested_path_ = path_;
  folder_type_ = record.folder_type;
  state_.SetPaused(record.paused);
  date_added_ = record.date_added;
  last_modified_ = record.last_modified;
  selective_sync_ = record.selective_sync;
  struct stat st;
  // Missing dates are taken from the directory's stat times: ctime for date added and mtime for
  // last modified. When stat fails they stay 0.
  if ((date_added_ == 0 || last_modified_ == 0) && stat(path_.c_str(), &st) == 0) {
    if (date_added_ == 0) date_added_ = st.st_ctime;
    if (last_modified_ == 0) last_modified_ = st.st_mtime;
  }
  known_hosts_.Load(dict);
  discovery_settings_ = record.discovery;
  listeners.ForEachRegistration([this](SyncCoreListener* l, const char* name) { listeners_.Add(l, name); });

  if (!key_->IsInvitation()) {
    int32_t type = 0;
    // The last "fc_type" entry wins. An unknown type falls back to controller type 0, so a
    // non-invitation folder always gets a controller.
    for (const auto& [name, value] : record.controller_keys)
      if (name == "fc_type") type = value.as_int(0);
    controller_ = SyncFilesController::Create(type);
    if (!controller_) controller_ = SyncFilesController::Create(0);
    // The core lock is released while the database is read and taken again afterwards. A failed
    // read keeps the folder, just without indexing.
    lock.Unlock();
    if (!controller_->ReadDatabase(path_, key_, dict, selective_sync_, this, journal_))
      log_info(kFolderLogMask, "SF[%04X]: folder \"%s\" is kept without indexing its files", GetLogId(), path_.c_str());
    lock.Lock();
    if (controller_->GetArchive()) delete_to_trash_ = controller_->GetArchive()->IsEnabled();
  }

  // Stored peers older than the expiration setting are dropped before they are used.
  peers_ = std::move(record.peers);
  KeepRecentPeers(peers_, seconds_clock(), g_settings.peer_expiration_days);
  // The journal line writes SA = 1 when selective sync is off.
  journal_->Write("Loaded folder %s, SA = %d", path_.c_str(), selective_sync_ ? 0 : 1);

  // What this build cannot run is kept for the next save.
  kept_.acl = std::move(record.acl);
  // Records this code does not act on are kept and written back unchanged by Save.
  kept_.invites = std::move(record.invites);
  kept_.invite = std::move(record.invite);
  kept_.folder_ex_data = std::move(record.folder_ex_data);
  kept_.other_keys = std::move(record.other_keys);
  if (!raw.empty()) last_good_.Set(raw);
  // A waiting invitation is kept whatever became of it: the folder shows
  // that, and never loses its invitation to a restart.
  if (FolderInvitations* invitations = EnsureInvitations()) invitations->Load(kept_.invites, kept_.invite);

  // An invitation folder waits: nothing runs until its key arrives.
  if (!key_->IsInvitation()) StartDiscovery();
  // Availability is restored after peers_ and the controller are in place, because the stored
  // records are matched to peers by id.
  LoadAvailability();
  if (discovery_) HandStoredPeersToDiscovery(peers_, seconds_clock(), *discovery_);
  if (controller_ && !peers_.empty()) update_peers_stat_task_->Schedule("Folder initialized");
  // The load just replaced the discovery settings and known hosts, so the service folder's
  // defaults are applied again.
  if (is_service_folder_) ApplyFolderDefaults();
  return true;
}

void SyncFolder::LoadAccessList(const BencEntity& saved) {
  AccessListLoader loader = GetAccessListLoader();
  // Without a saved dictionary or an installed loader, nothing is loaded.
  if (!saved.is_dict() || !loader) return;
  SetAccessList(loader(static_cast<ManagedFolderKey&>(*key_), saved, GetLogId()));
  // When loading fails, access_list_ stays null and Save writes back the kept ACL record instead.
  if (!access_list_)
    log_info(kFolderLogMask, "SF[%04X]: the folder's access list did not load; it is kept as read", GetLogId());
}

// Any part that fails to save makes the whole save fail. Live objects are written where they
// exist; the kept copies from Load are written otherwise.
bool SyncFolder::Save(SyncSerializer& out) {
  FolderRecord record;
  record.folder_id = id_;
  record.folder_type = GetFolderType();
  record.path = path_;
  if (key_) {
    record.key.init_dict();
    if (!key_->Save(record.key)) return false;
  }
  if (access_list_) {
    record.acl.init_dict();
    if (!access_list_->Save(record.acl)) return false;
  } else {
    record.acl.copy_from(kept_.acl);
  }
  record.paused = state_.IsPaused();
  record.date_added = date_added_;
  record.last_modified = last_modified_;
  record.selective_sync = selective_sync_;
  record.discovery = discovery_settings_;
  record.known_hosts = known_hosts_.GetSaved();
  record.peers = peers_;
  if (invitations_) {
    record.invites.init_list();
    if (!invitations_->SaveIssued(record.invites)) return false;
  } else {
    record.invites.copy_from(kept_.invites);
  }
  // Once the key arrived the invitation it came with is done.
  if (invitations_ && invitations_->HasWaiting() && key_ && key_->IsInvitation()) {
    SyncSerializer invite(256);
    if (!invitations_->SaveWaiting(invite) || invite.error()) return false;
    record.invite_bytes.assign(invite.data(), static_cast<size_t>(invite.length()));
  } else {
    record.invite.copy_from(kept_.invite);
  }
  // The controller writes its own settings through this callback when the keys are written.
  if (controller_) record.controller_writer = [this](SyncSerializer& s) { controller_->SaveSettings(s); };
  record.folder_ex_data.copy_from(kept_.folder_ex_data);
  record.other_keys = kept_.other_keys;
  // A master-type folder is marked as the service folder in the record.
  record.service_folder = GetFolderType() == kSyncFolderMaster;
  record.WriteKeys(out);
  return !out.error();
}

bool SyncFolder::SaveDictionary(SyncSerializer& out) {
  // Save is passed as the writer, and last_good_ holds the raw bytes Load was given.
  return last_good_.Write(out, [this](SyncSerializer& s) { return Save(s); });
}

// ---------------------------------------------------------------------------
// The availability file

qstring SyncFolder::GetAvailabilityPath() const {
  // The file name comes from the share id, so a folder without a key uses an empty share id.
  return GetStorageFilePath(AvailabilityFileName(GetShareId()).c_str());
}

void SyncFolder::SaveAvailability() {
  if (!controller_) return;
  std::vector<AvailabilityFilePeer> peers;
  peers.reserve(peers_.size());
  // Each peer is written with its availability index as an unsigned value. A peer whose index is
  // -1 is written as 4294967295.
  for (const auto& peer : peers_) peers.push_back({peer->GetId(), static_cast<uint32_t>(peer->GetAvailabilityIndex())});
  Vector<uint8_t> block;
  controller_->SaveAvailability(block);
  std::string bytes = BuildAvailabilityFile(peers, block.begin(), static_cast<size_t>(block.size()));
  qstring path = GetAvailabilityPath();
  // A failed write is only noted in the journal, and only when a journal exists.
  if (!SaveAvailabilityFile(path.c_str(), bytes) && journal_) journal_->Write("failed to write '%s'", path.c_str());
}

// A missing file means nothing to restore. Any read error is noted in the journal and returns
// before the delete, so the file is removed only after a successful read.
void SyncFolder::LoadAvailability() {
  qstring path = GetAvailabilityPath();
  if (is_missing_path(path.c_str())) return;
  log_info(kFolderLogMask, "SF[%04X]: start reading '%s'", GetLogId(), path.c_str());
  std::string bytes;
  AvailabilityFileContent content;
  AvailabilityFileError error = LoadAvailabilityFile(path.c_str(), &bytes, &content);
  if (error != AvailabilityFileError::kNone) {
    if (journal_) journal_->Write("%s", AvailabilityFileErrorText(error, path.c_str()).c_str());
    return;
  }
  if (controller_) {
    SyncFilesController::StoredEntryIndices entries;
    FilesAvailability stored;
    // The file's header checks passed, but the entries block may still not parse. That case is
    // reported as too short.
    if (!SyncFilesController::LoadAvailability(content.block, content.block_length, &entries, &stored)) {
      // The hash matched, but the entries' part promises more than it holds.
      if (journal_)
        journal_->Write("%s", AvailabilityFileErrorText(AvailabilityFileError::kTooShort, path.c_str()).c_str());
      return;
    }
    // Stored piece counts are mapped onto the current peers and entries.
    ApplyStoredAvailability(*controller_, peers_, content.peers, entries, stored);
  }
  log_info(kFolderLogMask, "SF[%04X]: end reading '%s'", GetLogId(), path.c_str());
  // The file is deleted once it has been applied, so a later start does not apply it again.
  delete_file(path.c_str());
}

// ---------------------------------------------------------------------------
// Run state

void SyncFolder::StartDiscovery() {
  // The discovery reads the folder's settings through a pointer and sends accepted requests to the
  // folder's weak target. The folder must therefore outlive it, which the destructor ensures by
  // resetting the discovery.
  FolderDiscoveryRequest request;
  request.key = key_;
  request.settings = &discovery_settings_;
  request.log_id = GetLogId();
  request.request_callback = callback_target_;
  request.owner = this;
  // Any earlier discovery is replaced.
  discovery_ = MakeFolderDiscovery(request);
}

// The folder is waiting while its key is an invitation key and no controller exists.
// TakeInvitedKey creates the controller.
bool SyncFolder::IsWaitingForInvitation() const { return key_ && key_->IsInvitation() && !controller_; }

void SyncFolder::Start() {
  // The stopped flag clears before the lock is taken.
  state_.SetStopped(false);
  log_info(kFolderLogMask, "SF[%04X]: Start folder synchronization", GetLogId());
  CoreLock lock;
  // The invitations start with the folder. A folder waiting for its
  // invitation stays waiting, whatever became of the invitation: a rejected
  // or expired one keeps showing so, and none takes the process down.
  if (invitations_) invitations_->Start();
  // The invitations run even for an invitation folder, but discovery starts only with a real key.
  if (!key_ || key_->IsInvitation()) return;
  StartDiscovery();
  if (connect_more_peers_task_) connect_more_peers_task_->Schedule("SyncFolder::Start");
}

// Stopping destroys discovery and clears transfers but keeps the tasks and peers. Start builds a
// new discovery.
void SyncFolder::Stop() {
  state_.SetStopped(true);
  log_info(kFolderLogMask, "SF[%04X]: Stop folder synchronization", GetLogId());
  RemoveTransfers();
  discovery_.reset();
  if (invitations_) invitations_->Stop();
  for (const auto& peer : peers_) peer->ClearTransfers();
}

void SyncFolder::Pause(bool) {
  // Pause acts only on the transition, so listeners hear of it once. The log line is written on
  // every call.
  if (!state_.IsPaused()) {
    state_.SetPaused(true);
    RemoveTransfers();
    Tell([this](SyncCoreListener* l) { l->OnSyncFolderPaused(this); });
  }
  log_info(kFolderLogMask, "SF[%04X]: paused", GetLogId());
}

void SyncFolder::Unpause(bool) {
  if (!state_.IsPaused()) return;
  state_.SetPaused(false);
  // Resuming asks for more peer connections straight away.
  if (connect_more_peers_task_) connect_more_peers_task_->Schedule("SyncFolder::Unpause");
  for (const auto& peer : peers_) peer->ClearTransfers();
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderResumed(this); });
}

void SyncFolder::Remove(bool from_all_devices, bool remove_files) {
  // Listeners hear of the removal before anything on disk is touched.
  Tell([this, from_all_devices](SyncCoreListener* l) { l->OnSyncFolderRemoved(this, from_all_devices); });
  if (IsWaitingForInvitation()) {
    remove_directory(path_.c_str());  // only when empty
    return;
  }
  // The folder's transfers end first (their files are queued to close on
  // the disk I/O thread); the controller then detaches and tidies the
  // folder on disk (or deletes it when asked) on that thread.
  if (!controller_) return;
  // A folder without a controller has nothing more to tidy.
  RemoveTransfers();
  controller_->Cleanup(remove_files);
}

// A state error takes precedence over the controller's error code.
int32_t SyncFolder::GetError() const {
  if (state_.GetError()) return state_.GetError();
  return controller_ ? controller_->GetErrorCode() : 0;
}

// ---------------------------------------------------------------------------
// Path changes

int32_t SyncFolder::SetPath(const qstring& new_path, bool allow_reset) {
  ASSERT_CORE_LOCKED();
  // A relocation is tried first. Only when it fails and a reset is allowed does the reset's result
  // replace its error.
  int32_t error = Relocate(new_path);
  if (error != 0 && allow_reset) error = Reset(new_path);
  return error;
}

// Relocation requires an existing directory with the ".sync" subdirectory and a matching identity
// file. It fails if another folder or the path policy refuses the path. Each refusal is journaled
// and returns its error.
int32_t SyncFolder::Relocate(const qstring& new_path) {
  journal_->Write("Will try relocate folder \"%s\" path to \"%s\"", path_.c_str(), new_path.c_str());
  if (!controller_) {
    journal_->Write("Unable to set folder path to \"%s\" - no fc", new_path.c_str());
    return kFolderErrorInvalidType;
  }
  FolderHost& host = GetFolderHost();
  // CheckNewFolder checks the path against this folder's key and access mode, with this folder
  // excluded from the comparison.
  int32_t error = host.CheckNewFolder(new_path.c_str(), key_.get(), access_mode_, this, false);
  if (error) {
    journal_->Write("Unable to set folder \"%s\" path to \"%s\", error %d", path_.c_str(), new_path.c_str(), error);
    return error;
  }
  if (!is_directory(new_path.c_str())) {
    journal_->Write("Unable to set folder \"%s\" path to nonexistent path \"%s\"", path_.c_str(), new_path.c_str());
    return kFolderErrorCannotOpen;
  }
  if (!host.CheckFolderPathPolicy(new_path.c_str(), 0, nullptr)) {
    journal_->Write("Unable to set folder path to \"%s\" - restricted area", new_path.c_str());
    return kFolderErrorRestricted;
  }
  qstring normal = NormalizeFolderPath(new_path.c_str());
  if (!is_directory(string_fmt("%s/.sync", normal.c_str()).c_str())) {
    journal_->Write("Prefs folder \"%s\" does not exists, relocate failed", normal.c_str());
    return kFolderErrorCannotIdentify;
  }
  // The identity file is read from the new path and compared with the key's read-only id. A
  // mismatch returns the identity file's error.
  FolderIdFile guard;
  BencEntity initialized;
  initialized.init_dict();
  initialized.set_int("mutex_file_initialized", 1);
  guard.InitFromState(normal, key_->GetReadOnlyId(), initialized);
  if (int32_t guard_error = guard.GetError()) {
    journal_->Write("shareID does not match for the share \"%s\", error %d", normal.c_str(), guard_error);
    return guard_error;
  }
  // Transfers end before the controller's root moves. path_fixable_ allows FixFolderPath to look
  // for the folder later.
  RemoveTransfers();
  path_ = normal;
  requested_path_ = new_path;
  controller_->ChangeRootFolder(path_);
  path_fixable_ = true;
  return 0;
}

int32_t SyncFolder::Reset(const qstring& new_path) {
  journal_->Write("Will try to set folder \"%s\" path  to \"%s\"", path_.c_str(), new_path.c_str());
  FolderHost& host = GetFolderHost();
  qstring resolved;
  // Policy mode 2 may hand back a resolved path, which is used instead when creating the
  // directory.
  if (!host.CheckFolderPathPolicy(new_path.c_str(), 2, &resolved)) {
    journal_->Write("Unable to set folder path to \"%s\" - restricted area", new_path.c_str());
    return kFolderErrorRestricted;
  }
  bool created = false;
  if (!is_directory(new_path.c_str())) {
    qstring make = resolved.empty() ? new_path : resolved;
    // A trailing slash is added before the directories are created.
    if (make.back() != '/') make += "/";
    if (!create_directories(make.c_str())) {
      journal_->Write("Unable to set folder path to \"%s\" - build path failed (%d)", new_path.c_str(), errno);
      return kFolderErrorNoPermission;
    }
    created = true;
  }
  qstring normal = NormalizeFolderPath(new_path.c_str());
  // Another folder already owns the normalized path. A directory created just now is removed
  // again.
  if (host.IsPathOfOtherFolder(normal, this)) {
    if (created) remove_directory(normal.c_str());
    return kFolderErrorAlreadyAdded;
  }
  // A folder without a controller just moves its path. A folder still waiting for its invitation
  // first removes its old directory.
  if (!controller_) {
    if (IsWaitingForInvitation()) remove_directory(path_.c_str());
    path_ = normal;
    requested_path_ = new_path;
    return 0;
  }
  // The new controller is tried before the old one is touched. On failure it is shut down and a
  // directory created here is deleted, leaving the folder as it was.
  std::shared_ptr<SyncFilesController> fresh = SyncFilesController::Create(0);
  fresh->Init(normal, key_, true, selective_sync_, FilesControllerListenerStub::Instance(), journal_);
  if (int32_t error = fresh->GetErrorCode()) {
    journal_->Write("Unable to set folder path to \"%s\" - fc init failed (%d)", new_path.c_str(), error);
    fresh->Shutdown();
    if (created) delete_tree(normal.c_str());
    return error;
  }
  controller_->Shutdown();
  RemoveTransfers();
  for (const auto& peer : peers_) peer->ClearTransfers();
  // A count of -1 makes RuzOzuredFilesStat ask the new controller again.
  synced_files_count_ = -1;
  Tell([this](SyncCoreListener* l) { l->OnLocalTreeChanged(this); });
  AdoptController(std::move(fresh));
  path_ = normal;
  requested_path_ = new_path;
  return 0;
}

void SyncFolder::FixFolderPath(bool recheck) {
  if (!path_fixable_ || !controller_) return;
  // With a recheck, a valid identity file means there is nothing to fix. Any error other than
  // cannot-open stops all further attempts.
  if (recheck) {
    controller_->GetIdFile().IsValid(true);
    int32_t error = controller_->GetIdFile().GetError();
    if (error == 0) return;
    if (error != kFolderErrorCannotOpen) {
      path_fixable_ = false;
      return;
    }
  }
  journal_->Write("FixFolderPath: looking for new path instead of \"%s\".", path_.c_str());
  // Linux has no look-up of a folder by its file-system identity: the
  // answer is always that it is not found.
  qstring found;
  // The search always finds nothing, so an empty path is journaled and fixing turns off.
  journal_->Write("FixFolderPath: new path is \"%s\".", found.c_str());
  path_fixable_ = false;
}

int32_t SyncFolder::SetSelectiveSync(bool on, int32_t) {
  // Asking for the current mode does nothing.
  if (on == selective_sync_) return 0;
  usage_report_event("syncSS", "changeMode");
  if (on) {
    const qstring& root = controller_ ? controller_->GetRootPath() : path_;
    // Turning selective sync on is refused for a folder nested in another one. Turning it off
    // needs no check.
    int32_t error = GetFolderHost().CheckNewFolder(root.c_str(), nullptr, access_mode_, this, true);
    if (error) {
      if (journal_) journal_->Write("Can't set selective sync mode for nested folder, error %d", error);
      return error;
    }
  }
  // The controller changes the mode itself. Without a controller only the flag is stored.
  if (controller_)
    controller_->ChangeSelectiveSyncMode(on, false);
  else
    selective_sync_ = on;
  return 0;
}

// ---------------------------------------------------------------------------
// What the folder is, status and statistics

qstring SyncFolder::GetName() const {
  // The name is what follows the last slash. For example, "/home/u/Docs" gives "Docs", a path
  // ending in '/' gives an empty name, and a path with no slash is returned whole.
  const char* slash = strrchr(path_.c_str(), '/');
  return qstring(slash ? slash + 1 : path_.c_str());
}

Vector<uint8_t> SyncFolder::GetShareId() const { return key_ ? key_->GetShareId() : Vector<uint8_t>(); }

bool SyncFolder::IsWritable() const { return key_ && key_->CanWrite(); }

qstring SyncFolder::GetStatusText() const {
  if (int32_t error = GetError()) {
    qstring text;
    get_error_message(text, error);
    return text;
  }
  if (IsWaitingForInvitation()) {
    // Without invitations the state is -1, so a waiting folder shows "Waiting for connection".
    switch (invitations_ ? invitations_->WaitingState() : -1) {
      case 1: return qstring("Pending receipt of master secret");
      case 2: return qstring("Access to folder rejected");
      case 3: return qstring("Access request expired");
      default: return qstring("Waiting for connection");
    }
  }
  int64_t count = 0, size = 0;
  // RuzOzuredFilesStat caches its counts, so the const status getter calls it through a
  // const_cast.
  const_cast<SyncFolder*>(this)->RuzOzuredFilesStat(&count, &size);
  return string_fmt("%Z in %d files%s", size, count, IsIndexing() ? " (Indexing...)" : "");
}

bool SyncFolder::IsIndexing() const {
  // The folder counts as indexing while any of the three job queues has work, a job is running, or
  // a periodic scan is active.
  return controller_ && (controller_->QueuedJobs(0) + controller_->QueuedJobs(1) + controller_->QueuedJobs(2) > 0 ||
                         controller_->GetCurrentJob() || controller_->IsPeriodicScanRunning());
}

void SyncFolder::RuzOzuredFilesStat(int64_t* count, int64_t* size) {
  *count = 0;
  *size = 0;
  if (!controller_) return;
  // A negative count means the cache is stale. The controller is asked once, and later calls reuse
  // the cached values. The file count is narrowed to 32 bits.
  if (synced_files_count_ < 0) {
    int64_t c = 0, s = 0;
    controller_->GetDownloadedFilesStats(&c, &s);
    synced_files_count_ = static_cast<int32_t>(c);
    synced_files_size_ = static_cast<uint64_t>(s);
  }
  *count = synced_files_count_;
  *size = static_cast<int64_t>(synced_files_size_);
}

void SyncFolder::GetFilesStat(int64_t* count, int64_t* size) const {
  *count = *size = 0;
  if (controller_) controller_->GetExistingFilesStats(count, size);
}

void SyncFolder::GetArchiveStat(int64_t* count, int64_t* size) const {
  *count = *size = 0;
  if (controller_) controller_->GetArchiveStats(count, size);
}

// out has six slots, filled at the kTransfer indices from the last statistics. Speeds are
// converted to signed values.
void SyncFolder::GetTransferStatus(int64_t out[6]) const {
  const Statistics& s = statistics_;
  out[kTransferBytesToDownload] = static_cast<int64_t>(s.bytes_to_download);
  out[kTransferBytesToUpload] = static_cast<int64_t>(s.bytes_to_upload);
  out[kTransferDownloadRate] = static_cast<int64_t>(s.download_speed);
  out[kTransferUploadRate] = static_cast<int64_t>(s.upload_speed);
  out[kTransferDownloadEta] = s.download_eta;
  out[kTransferUploadEta] = s.upload_eta;
}

bool SyncFolder::AddListenerEntry(SyncCoreListener* listener, const char* name) {
  return listeners_.Add(listener, name);
}

bool SyncFolder::RemoveListenerEntry(SyncCoreListener* listener) { return listeners_.Remove(listener); }

// ---------------------------------------------------------------------------
// Invitations

FolderInvitations* SyncFolder::EnsureInvitations() {
  if (!invitations_) {
    // Invitations are created on first use. With no maker installed this stays null, and callers
    // read null as "not available".
    if (FolderInvitationsMaker maker = GetFolderInvitationsMaker()) invitations_ = maker(*this);
  }
  return invitations_.get();
}

bool SyncFolder::CanIssueInvitations() const {
  // An invitation key cannot issue invitations, and an unmanaged key always can. A managed key can
  // only while it carries an authority certificate.
  if (!key_ || key_->IsInvitation()) return false;
  if (key_->GetKind() != FolderKey::kManaged) return true;
  return static_cast<const ManagedFolderKey&>(*key_).GetAuthorityCertificate() != nullptr;
}

bool SyncFolder::AddMasterInvite(const std::shared_ptr<MasterInvite>& invite) {
  CoreLock lock;
  if (!invite || !CanIssueInvitations()) return false;
  FolderInvitations* invitations = EnsureInvitations();
  if (!invitations || !invitations->AddIssued(invite)) return false;
  // A state save is requested only when the invite was added.
  RequestStateSave();
  return true;
}

qstring SyncFolder::GenerateLink(int32_t access, int64_t expiry_seconds, int32_t click_limit, int32_t approval_kind,
                                 bool app_form, int32_t option) {
  CoreLock lock;
  // An empty link means the folder cannot issue invitations or none are available.
  if (!CanIssueInvitations()) return qstring();
  FolderInvitations* invitations = EnsureInvitations();
  if (!invitations) {
    log_info(kFolderLogMask, "SF[%04X]: share links are not available in this build", GetLogId());
    return qstring();
  }
  FolderLinkRequest request;
  request.access = access;
  request.expiry_seconds = expiry_seconds;
  request.click_limit = click_limit;
  request.approval_kind = approval_kind;
  request.app_form = app_form;
  request.option = option;
  return invitations->GenerateLink(request);
}

void SyncFolder::ExpireInvites() {
  // When the folder can no longer issue invitations, true is passed for the issued invitations to
  // expire.
  if (invitations_) invitations_->ExpireIssued(!CanIssueInvitations());
}

void SyncFolder::TickSlaveInvite() {
  if (invitations_) invitations_->TickWaiting(known_hosts_);
}

void SyncFolder::TickMasterInvites() {
  if (invitations_) invitations_->TickIssued(known_hosts_);
}

bool SyncFolder::TakeInvitedKey(const std::shared_ptr<FolderKey>& key) {
  ASSERT_CORE_LOCKED();
  // A key is taken only while the folder is still waiting: it holds an invitation key and has no
  // controller yet. The incoming key must be valid and must not be an invitation itself.
  if (!key_ || !key_->IsInvitation() || controller_) return false;
  if (!key || !key->IsValid() || key->IsInvitation()) {
    journal_->Write("Received bad key for folder: %s", path_.c_str());
    return false;
  }
  journal_->Write("Received key for folder: %s", path_.c_str());
  SyncFolder* other = FolderRegistry::Instance().FindByShareId(key->GetShareId());
  // Another folder with the same share id keeps its key, and this folder stays waiting.
  if (other && other != this) {
    journal_->Write("Got secret for folder %s, but secret already exists - skipping it", path_.c_str());
    return false;
  }
  key_ = key;
  access_mode_ = key_->CanWrite() ? 0 : 1;
  // The journal is reopened because the log tag comes from the new key's read-only id.
  journal_->Open(id_, GetLogId());
  if (key_->GetKind() == FolderKey::kManaged) {
    SetAccessList(std::dynamic_pointer_cast<StoredAccessList>(static_cast<ManagedFolderKey&>(*key_).GetACL()));
    // Approval of a managed key schedules a strategy change.
    if (change_strategy_task_) change_strategy_task_->Schedule("Invite approved");
  }
  std::shared_ptr<SyncFilesController> controller = SyncFilesController::Create(0);
  if (!controller) {
    state_.SetError(kFolderErrorInvalidType);
    return false;
  }
  controller_ = controller;
  // The controller starts without existing content. Its error, if any, is left for GetError to
  // report.
  controller_->Init(path_, key_, false, selective_sync_, this, journal_);
  if (controller_->GetErrorCode() != 0) return false;
  // The delete-to-trash flag is applied again now that an archive can exist.
  SetDeleteToTrash(delete_to_trash_);
  // Discovery starts only if the folder is not stopped. Start starts it later otherwise.
  if (!state_.IsStopped()) StartDiscovery();
  // The kept invitation record is freed so the next save no longer writes it.
  kept_.invite.free();
  Tell([this](SyncCoreListener* l) { l->OnRequestApproved(this); });
  RequestStateSave();
  // Only an access-revoked error is cleared. Other errors stay.
  if (state_.GetError() == kFolderErrorAccessRevoked) state_.SetError(0);
  Tell([this](SyncCoreListener* l) { l->OnSyncFolderPermissionChanged(this); });
  return true;
}
