// The sync history (see SyncLogController.h).
#include "reports/SyncLogController.h"

#include <utility>

#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/GuardedFile.h"
#include "foundation/bencoding.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/Localize.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// Folder errors with a sentence of their own.
constexpr int32_t kErrorFolderMissing = 100;
constexpr int32_t kErrorNoPermission = 101;
constexpr int32_t kErrorServiceFiles = 103;
constexpr int32_t kErrorDatabase = 110;
// Not one of the folder errors below: OnPeerFolderSyncError compares it with the peer's
// sync_error_code, and OnSyncFolderError ignores it.
constexpr int32_t kErrorTimeDifference = 300;
// Ids above this in a file are not taken over: the counter grows from them.
constexpr int64_t kMaxLoadedId = INT64_MAX / 2;
// Sync names longer than this are cut in the truncation sentence.
constexpr size_t kShownNameBytes = 20;

// Only the user's own folders have a history.
bool user_folder(const SyncFolder* folder) { return folder && !folder->IsServiceFolder(); }

// The English sentence, with its %s and %u slots, is the lookup text; every sentence below is
// translated first and filled by string_fmt afterwards.
const char* tr(const char* english) { return LocalizeString(english); }

// The check save_file_guarded runs on the image before keeping it; this one takes every image as
// written.
bool accept_any(const void*, size_t, void*) { return true; }

// The entry's folder-relative path of sync names.
qstring path_of(const SyncFileEntry& entry) { return entry.GetLogicalPath(); }

// Used where the core's call brings no owner; the entry's recorded owner names the device.
PeerID owner_of(const SyncFileEntry& entry) { return PeerID(entry.GetOwner()); }

}  // namespace

// Made on first use and never deleted, so listeners that still call late in shutdown find a live
// object; the function-local static is initialised once even under concurrent first calls.
SyncLogController* SyncLogController::Instance() {
  static SyncLogController* instance = new SyncLogController;
  return instance;
}

void SyncLogController::SetPath(const char* path) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  path_ = path ? path : "";
}

qstring SyncLogController::path() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return path_.empty() ? GetStorageFilePath("history.dat") : path_;
}

// The id is taken under the same lock as the push, so ids rise in the order of events_. At the cap
// the front (oldest) event goes: the 1001st append brings the size to 1001 and drops back to 1000.
void SyncLogController::Append(Event event) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  event.id = next_id_++;
  events_.push_back(std::move(event));
  if (events_.size() > kMaxEvents) events_.erase(events_.begin());
}

void SyncLogController::AddEvent(const qstring& msg) {
  Event e;
  e.msg = msg;
  e.timestamp = seconds_clock();
  Append(std::move(e));
}

size_t SyncLogController::Count() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return events_.size();
}

void SyncLogController::Clear() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  events_.clear();
  peer_names_.clear();
  next_id_ = 1;
}

void SyncLogController::SetPeerName(const PeerID& peer, const char* name) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  peer_names_[peer] = name ? name : "";
}

// An empty recorded name counts as unknown, like a missing one (SetPeerName stores "" for a null
// name); `start` picks the capitalised form for a sentence's first word.
qstring SyncLogController::PeerName(const PeerID& peer, bool start) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  auto it = peer_names_.find(peer);
  if (it != peer_names_.end() && !it->second.empty()) return it->second;
  return tr(start ? "Remote peer" : "remote peer");
}

// Reverse iteration over the oldest-first vector gives newest first; the mutex is recursive, so a
// callback may call Count or AddEvent on this thread without deadlock.
void SyncLogController::ForEachEvent(bool (*callback)(const Event&, void*), void* context) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (!callback(*it, context)) return;
}

// ---- the file ----

bool SyncLogController::ReadImage(const void* data, size_t length) {
  BencEntity file;
  const char* begin = static_cast<const char*>(data);
  // The parse must consume every byte: trailing data or a non-dictionary rejects the image before
  // the lock is taken, so events_ and next_id_ stay as they were.
  if (file.parse(begin, begin + length) != begin + length || !file.is_dict()) return false;
  ScopedLock<RecursiveMutex> lock(mutex_);
  std::vector<Event> earlier;
  // Events recorded in memory before the load are set aside and re-appended after the file's, so
  // they stay newest.
  earlier.swap(events_);
  next_id_ = 1;
  BencEntity* list = file.get_list("events");
  for (int64_t i = 0; list && i < list->list_size(); i++) {
    BencEntity* e = list->list_at(i);
    if (!e || !e->is_dict()) continue;
    Event ev;
    ev.msg = e->get_string("msg");
    ev.id = e->get_int64("id", 0);
    ev.timestamp = e->get_int64("timestamp", 0);
    // An id the file does not give, or one so large that the counter could
    // run past its range, takes the next one.
    if (ev.id <= 0 || ev.id > kMaxLoadedId) {
      ev.id = next_id_++;
    } else if (ev.id >= next_id_) {
      next_id_ = ev.id + 1;
    }
    events_.push_back(std::move(ev));
  }
  // Fresh ids after the highest one loaded, so the earlier in-memory events never reuse a file id.
  for (Event& ev : earlier) {
    ev.id = next_id_++;
    events_.push_back(std::move(ev));
  }
  // A file from elsewhere may hold more than the history keeps.
  if (events_.size() > kMaxEvents) events_.erase(events_.begin(), events_.end() - kMaxEvents);
  return true;
}

qstring SyncLogController::WriteImage() {
  BencEntity file;
  file.init_dict();
  BencEntity* list = file.set_list("events");
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    for (const Event& ev : events_) {
      BencEntity* e = list->list_append_dict();
      e->set_string("msg", ev.msg.data(), static_cast<int64_t>(ev.msg.size()));
      e->set_int64("id", ev.id);
      // Only the low 32 bits are written, read as unsigned: a timestamp of -1 is stored as
      // 4294967295.
      e->set_int64("timestamp", static_cast<int64_t>(static_cast<uint32_t>(ev.timestamp)));
    }
  }
  size_t length = 0;
  // serialize hands back a malloc'd buffer, freed here after the copy; a null buffer leaves `out`
  // empty, which SaveHistory treats as failure.
  char* bytes = file.serialize(&length);
  qstring out;
  if (bytes) out.assign(bytes, length);
  free(bytes);
  return out;
}

void SyncLogController::LoadHistory() {
  qstring file = path();
  GuardedLoadReport report;
  // ReadImage is the reader for each candidate copy; `this` travels as the context pointer the
  // lambda casts back.
  int code = load_file_guarded(
      file.c_str(),
      [](const void* data, size_t length, void* self) {
        return static_cast<SyncLogController*>(self)->ReadImage(data, length);
      },
      this, &report);
  // Only when copies existed and none parsed; with no file at all nothing is logged, and the
  // history keeps what was recorded so far.
  if (code == GUARDED_NOT_LOADED && report.unusable > 0) {
    // The next save must not write over what could not be read.
    keep_unusable_candidates(report);
    log_error("%s: no copy could be read; the history starts afresh (the damaged copies are kept as .bad files)",
              file.c_str());
  }
  log_debug(2, "loaded history: %u events", static_cast<uint32_t>(Count()));
}

bool SyncLogController::SaveHistory() {
  qstring image = WriteImage();
  if (image.empty()) return false;
  // The image goes through the guarded writer; on failure no debug line is logged and the caller
  // gets false.
  if (!save_file_guarded(path().c_str(), image.data(), image.size(), accept_any, nullptr)) return false;
  log_debug(2, "saved history: %u events", static_cast<uint32_t>(Count()));
  return true;
}

// ---- sentences ----

void SyncLogController::OnLocalFileAdded(const char* path, SyncFolder* folder) {
  if (user_folder(folder)) AddEvent(string_fmt(tr("Added file %s"), path));
}

void SyncLogController::OnLocalFileRemoved(const char* path, SyncFolder* folder) {
  if (user_folder(folder)) AddEvent(string_fmt(tr("Removed file %s"), path));
}

void SyncLogController::OnLocalFileChanged(const char* path, SyncFolder* folder) {
  if (user_folder(folder)) AddEvent(string_fmt(tr("Updated file %s"), path));
}

void SyncLogController::LogFileRenamed(const char* new_path, const char* old_path, SyncFolder* folder) {
  if (user_folder(folder)) AddEvent(string_fmt(tr("Renamed file %s to %s"), old_path, new_path));
}

void SyncLogController::OnRemoteFileAdded(SyncFileEntry* entry, SyncFolder* folder, const PeerID& owner) {
  if (!user_folder(folder) || !entry) return;
  // The owner comes from the core's call, not from the entry, unlike the updated and removed
  // sentences.
  AddEvent(string_fmt(tr("%s added file %s"), PeerName(owner, true), path_of(*entry)));
}

void SyncLogController::LogRemoteFileUpdated(SyncFileEntry* entry, SyncFolder* folder) {
  if (!user_folder(folder) || !entry) return;
  AddEvent(string_fmt(tr("%s updated file %s"), PeerName(owner_of(*entry), true), path_of(*entry)));
}

void SyncLogController::LogRemoteFileRemoved(SyncFileEntry* entry, SyncFolder* folder) {
  if (!user_folder(folder) || !entry) return;
  AddEvent(string_fmt(tr("%s removed file %s"), PeerName(owner_of(*entry), true), path_of(*entry)));
}

void SyncLogController::OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) {
  if (!user_folder(folder) || !entry) return;
  // The lower-case fallback name fits the middle of the sentence.
  AddEvent(string_fmt(tr("Finished syncing file %s added by %s"), path_of(*entry), PeerName(owner_of(*entry), false)));
}

void SyncLogController::LogFinishedSyncingWithPeer(const PeerID& peer, SyncFolder* folder) {
  if (user_folder(folder)) AddEvent(string_fmt(tr("Finished syncing with %s"), PeerName(peer, false)));
}

// Codes outside the switch, 300 among them, record nothing.
void SyncLogController::OnSyncFolderError(SyncFolder* folder, int32_t error) {
  if (!user_folder(folder)) return;
  const char* text = nullptr;
  switch (error) {
    case kErrorFolderMissing: text = "Can't find '%s': no such folder in specified location"; break;
    case kErrorNoPermission: text = "No access to '%s': not enough permissions"; break;
    case kErrorServiceFiles: text = "Can't identify '%s': service files are not correct or missing"; break;
    case kErrorDatabase: text = "'%s' can't be synced: database error"; break;
    default: return;
  }
  // The switch chose the untranslated English; translation happens only here, once a code has
  // matched.
  AddEvent(string_fmt(tr(text), folder->GetName()));
}

void SyncLogController::OnDiskFull(SyncFolder* folder) {
  if (!user_folder(folder)) return;
  int64_t count = 0;
  int64_t size = 0;
  // Without a files controller the count stays 0, which takes the plural branch: "Not enough space
  // to sync 0 files".
  if (folder->GetFilesController()) folder->GetFilesController()->GetPendingFilesStats(&count, &size);
  if (count == 1) {
    AddEvent(string_fmt(tr("Not enough space to sync 1 file to '%s'"), folder->GetName()));
  } else {
    AddEvent(
        string_fmt(tr("Not enough space to sync %u files to '%s'"), static_cast<uint32_t>(count), folder->GetName()));
  }
}

void SyncLogController::OnLowDiskSpace(SyncFolder* folder) {
  if (!user_folder(folder)) return;
  AddEvent(
      string_fmt(tr("You are running low on disk space, so some files in '%s' might not sync."), folder->GetName()));
}

void SyncLogController::OnPeerFolderSyncError(SyncFolder* folder, SyncPeer* peer) {
  // Any folder: a clock that is off matters to the service folders too.
  if (!folder || !peer || peer->sync_error_code != kErrorTimeDifference) return;
  // With the query installed and reporting this device's clock off, no sentence is added; with no
  // query installed the sentence is always written.
  if (own_clock_off_ && own_clock_off_()) return;
  AddEvent(string_fmt(tr("'%s' is not synced with '%s': time difference is more than %d minutes."), folder->GetPath(),
                      peer->GetDisplayName(), g_settings.sync_max_time_diff / 60));
}

void SyncLogController::OnFileLocked(SyncFolder* folder, SyncFileEntry* entry) {
  // Recorded only while the entry still carries kLocked, so a call for an entry without it adds
  // nothing.
  if (!user_folder(folder) || !entry || !entry->HasFlag(SyncFileEntry::kLocked)) return;
  AddEvent(string_fmt(tr("%s in '%s' is not synced: file is locked by another application"), entry->GetName(),
                      folder->GetName()));
}

void SyncLogController::OnFileTooLarge(SyncFolder* folder, SyncFileEntry* entry) {
  if (!user_folder(folder) || !entry) return;
  AddEvent(
      string_fmt(tr("%s in '%s' is not written to disk: size limit exceeded"), entry->GetName(), folder->GetName()));
}

void SyncLogController::OnInvalidModificationTime(SyncFileEntry* entry, SyncFolder* folder) {
  // Only regular files get this sentence; folders and other entry types are skipped.
  if (!user_folder(folder) || !entry || entry->GetType() != SyncFileEntry::kFile) return;
  AddEvent(string_fmt(tr("%s in '%s' has invalid modification time"), entry->GetName(), folder->GetName()));
}

void SyncLogController::OnFileRenamedLocally(SyncFileEntry* entry, SyncFolder* folder) {
  if (!user_folder(folder) || !entry) return;
  qstring name = entry->GetName();
  qstring on_disk = entry->GetNameOnDisk();
  // The byte lengths choose the sentence: shorter on disk means truncated, equal means characters
  // were replaced, longer means a conflict suffix was added.
  if (on_disk.size() < name.size()) {
    qstring shown = name;
    // A 25-byte name shows as its first 20 bytes followed by "...".
    if (shown.size() > kShownNameBytes) {
      shown.resize(kShownNameBytes);
      shown += "...";
    }
    AddEvent(
        string_fmt(tr("Name of %s in '%s' is truncated: length is more than supported"), shown, folder->GetName()));
  } else if (on_disk.size() == name.size()) {
    AddEvent(string_fmt(tr("%s in '%s' was renamed: illegal characters replaced on this device only"), name,
                        folder->GetName()));
  } else {
    AddEvent(string_fmt(tr("%s was renamed to %s : name conflict resolved in '%s'"), name, on_disk, folder->GetName()));
  }
}

// ---- the folders' hook ----

void SyncLogController::LocalRename(SyncFolder& folder, const SyncFileEntry& entry, const char* old_path) {
  int type = entry.GetType();
  // Only files and folders have a rename sentence; other entry types are dropped.
  if (type != SyncFileEntry::kFile && type != SyncFileEntry::kFolder) return;
  // The new path is the entry's current logical path; the old one is taken as the folder passed
  // it.
  LogFileRenamed(path_of(entry).c_str(), old_path, &folder);
}

void SyncLogController::RemoteChange(SyncFolder& folder, const SyncFileEntry& entry, bool removed) {
  // The sentences only read the entry.
  auto* e = const_cast<SyncFileEntry*>(&entry);
  if (removed) {
    LogRemoteFileRemoved(e, &folder);
  } else {
    LogRemoteFileUpdated(e, &folder);
  }
}

void SyncLogController::OldVersionArchived(SyncFolder& folder, const SyncFileEntry& entry, const char* archived_path) {
  // The archived path is shown as given, next to the entry's folder-relative path.
  if (!user_folder(&folder)) return;
  AddEvent(string_fmt(tr("The replaced version of %s in '%s' was moved to the archive: %s"), path_of(entry),
                      folder.GetName(), archived_path));
}

void SyncLogController::SyncFinished(SyncFolder& folder, const SyncPeer& peer) {
  // Goes through the peer's id, so the name recorded by PeerNamed, or the "remote peer" fallback,
  // appears in the sentence.
  LogFinishedSyncingWithPeer(peer.GetId(), &folder);
}
