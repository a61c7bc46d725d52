// The client history (see HistoryReporter.h).
#include "reports/HistoryReporter.h"

#include <cstring>
#include <utility>

#include "crypto/FolderKey.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/Clock.h"
#include "foundation/GuardedFile.h"
#include "foundation/PathVector.h"
#include "foundation/hashes.h"
#include "foundation/qvlog.h"
#include "runtime/SettingsRecords.h"
#include "runtime/settings.h"
#include "sync/SyncFolder.h"

namespace {

// Download states of a folder that make an event.
constexpr int32_t kDownStarted = 1;
constexpr int32_t kDownFinished = 3;

// The check handed to save_file_guarded; it accepts any content.
bool accept_any(const void*, size_t, void*) { return true; }

// Only a folder with a usable key is reported.
const FolderKey* key_of(const SyncFolder* folder) {
  if (!folder) return nullptr;
  const auto& key = folder->GetKey();
  // Null when the folder has no key or its key is not valid, so every event source drops such a
  // folder.
  return key && key->IsValid() ? key.get() : nullptr;
}

void set_share(BencEntity& data, const FolderKey& key) { data.set_bytes("share", key.GetShareId()); }

// Twenty-byte SHA-1 of the bytes; Save compares it with last_saved_digest_ to skip writing an
// unchanged image, and ReadImage seeds that digest.
void sha1_of(const void* bytes, size_t length, uint8_t digest[20]) {
  void* h = nullptr;
  sha1_create(&h);
  sha1_update(h, bytes, length);
  sha1_finish_free(digest, &h);
}

// An empty directory means the storage folder; a trailing "/" is added once, so "/data" and
// "/data/" both give "/data/".
qstring with_slash(qstring directory) {
  if (directory.empty()) directory = GetStoragePath();
  if (directory.empty() || directory.back() != '/') directory += "/";
  return directory;
}

}  // namespace

// storage_ is built from directory_, which works because directory_ is declared before storage_
// and is therefore already set; registering with the host comes last.
HistoryReporter::HistoryReporter(HistoryHost* host, const qstring& directory)
    : host_(host), directory_(with_slash(directory)), storage_(directory_) {
  if (host_) host_->AddListener(this, "HistoryReporter");
}

HistoryReporter::~HistoryReporter() {
  if (host_) host_->RemoveListener(this);
}

// ---- events ----

void HistoryReporter::AddEvent(const char* type, const BencEntity& data) {
  BencEntity event;
  event.init_dict();
  event.set_string("event_type", type);
  event.set_int64("ts", seconds_clock());
  // The id is taken and the event stored under one lock, so ids rise in the order events enter the
  // storage.
  ScopedLock<RecursiveMutex> lock(mutex_);
  event.set_int64("id", next_event_id_++);
  // The caller's data is copied into the event's "data" dict; the caller keeps its own entity.
  BencEntity* copy = event.set_dict("data");
  copy->copy_from(data);
  storage_.Add(std::move(event));
}

void HistoryReporter::EntryEvent(const char* type, const SyncFileEntry& entry, SyncFolder* folder) {
  const FolderKey* key = key_of(folder);
  if (!key) return;
  BencEntity data;
  data.init_dict();
  set_share(data, *key);
  data.set_string("hash", entry.GetFileHash(), SyncFileEntry::kHashSize);
  qstring path = entry.GetLogicalPath();
  data.set_string("path", path.data(), static_cast<int64_t>(path.size()));
  data.set_int64("size", static_cast<int64_t>(entry.GetSize()));
  data.set_int64("error", entry.HasFlag(SyncFileEntry::kFsError) ? 1 : 0);
  AddEvent(type, data);
}

void HistoryReporter::LocalFileEvent(const char* type, const char* path, SyncFolder* folder) {
  // key_of checks the folder for null first, so the folder can be used below; a path the files
  // controller does not know makes no event.
  if (!path || !key_of(folder)) return;
  const auto& files = folder->GetFilesController();
  if (!files) return;
  const SyncFileEntry* entry = files->FindEntryByPathComponents(PathVector(qstring(path)));
  if (entry) EntryEvent(type, *entry, folder);
}

void HistoryReporter::OnSyncFolderAdded(SyncFolder* folder) {
  const FolderKey* key = key_of(folder);
  if (!key) return;
  BencEntity data;
  data.init_dict();
  qstring name = folder->GetName();
  data.set_string("name", name.data(), static_cast<int64_t>(name.size()));
  data.set_int64("rw", key->CanWrite() ? 1 : 0);
  data.set_int64("invite", key->IsInvitation() ? 1 : 0);
  set_share(data, *key);
  AddEvent("folder_added", data);
}

void HistoryReporter::OnLocalFileAdded(const char* path, SyncFolder* folder) {
  LocalFileEvent("file_added", path, folder);
}

void HistoryReporter::OnLocalFileRemoved(const char* path, SyncFolder* folder) {
  LocalFileEvent("file_deleted", path, folder);
}

void HistoryReporter::OnLocalFileChanged(const char* path, SyncFolder* folder) {
  LocalFileEvent("file_modified", path, folder);
}

void HistoryReporter::OnFileDownloadCompleted(SyncFileEntry* entry, SyncFolder* folder) {
  if (entry) EntryEvent("file_received", *entry, folder);
}

void HistoryReporter::OnSecondsTick(int64_t now) {
  if (host_) {
    // Every keyed folder in state 1 or 3 yields one event on this tick; any other state yields
    // none.
    for (SyncFolder* folder : host_->Folders()) {
      const FolderKey* key = key_of(folder);
      if (!key) continue;
      const int32_t state = host_->FolderDownState(folder);
      if (state != kDownStarted && state != kDownFinished) continue;
      BencEntity data;
      data.init_dict();
      set_share(data, *key);
      AddEvent(state == kDownStarted ? "folder_receive_start" : "folder_receive_finish", data);
    }
  }
  // The lock is released before Save, which takes it again; due is measured from the last save or
  // failed save attempt.
  bool due;
  {
    ScopedLock<RecursiveMutex> lock(mutex_);
    storage_.UnloadLaterCaches();
    due = now - last_save_time_ >= g_settings.config_save_interval;
  }
  if (due) Save();
}

// ---- the upload's side ----

std::vector<BencEntity> HistoryReporter::TakeEvents(size_t limit) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return storage_.Take(limit);
}

void HistoryReporter::Acknowledge(int64_t id) {
  ScopedLock<RecursiveMutex> lock(mutex_);
  storage_.Acknowledge(id);
}

int64_t HistoryReporter::TotalEvents() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return storage_.Total();
}

int64_t HistoryReporter::NextEventId() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return next_event_id_;
}

size_t HistoryReporter::MemoryCount() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return storage_.MemoryCount();
}

std::vector<qstring> HistoryReporter::CacheNames() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  return storage_.CacheNames();
}

// ---- "clienthistory.dat" ----

bool HistoryReporter::Save() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  BencEntity image;
  image.init_dict();
  image.set_int64("next_event_id", next_event_id_);
  // A failed write is tried again at the next interval, not every second.
  last_save_time_ = seconds_clock();
  // The cache files are written first; when they fail, "clienthistory.dat" is left as it was.
  if (!storage_.WriteImage(image)) return false;
  size_t length = 0;
  char* bytes = image.serialize(&length);
  bool ok = bytes != nullptr && length > 0;
  if (ok) {
    uint8_t digest[20];
    sha1_of(bytes, length, digest);
    // An image whose digest equals the last saved or loaded one is not written and still counts as
    // success.
    if (memcmp(digest, last_saved_digest_, sizeof digest) != 0) {
      ok = save_file_guarded(FilePath().c_str(), bytes, length, accept_any, nullptr);
      if (ok) {
        memcpy(last_saved_digest_, digest, sizeof digest);
      } else {
        log_error("client history: cannot write %s", FilePath());
      }
    }
  }
  // The serialized buffer is released on every path past the serialize call.
  free(bytes);
  return ok;
}

bool HistoryReporter::ReadImage(const void* data, size_t length) {
  BencEntity image;
  const char* begin = static_cast<const char*>(data);
  // The whole buffer must parse as one dict; trailing bytes or another type reject this copy.
  if (image.parse(begin, begin + length) != begin + length || !image.is_dict()) return false;
  ScopedLock<RecursiveMutex> lock(mutex_);
  next_event_id_ = image.get_int64("next_event_id", 0);
  // An id below 0 or above EventsStorage::kMaxEventId is read as 0, and the step below then raises
  // it past the stored events.
  if (next_event_id_ < 0 || next_event_id_ > EventsStorage::kMaxEventId) next_event_id_ = 0;
  // Example: a saved next id of 5 with stored events up to 9 gives next_event_id_ 10; with no
  // stored events highest is below 0 and 5 stays.
  const int64_t highest = storage_.ReadImage(image);
  // New events must never reuse an id the server may still acknowledge.
  if (highest >= 0 && next_event_id_ <= highest) next_event_id_ = highest + 1;
  // The loaded bytes become the last saved digest, so a first Save that serializes the same bytes
  // writes nothing.
  sha1_of(data, length, last_saved_digest_);
  return true;
}

void HistoryReporter::Load() {
  ScopedLock<RecursiveMutex> lock(mutex_);
  // Everything is reset before reading, so a load that finds no usable copy leaves an empty
  // history, ids from 0 and a zeroed digest.
  storage_.Clear();
  next_event_id_ = 0;
  memset(last_saved_digest_, 0, sizeof last_saved_digest_);
  qstring path = FilePath();
  GuardedLoadReport report;
  int code = load_file_guarded(
      path.c_str(),
      [](const void* data, size_t length, void* self) {
        return static_cast<HistoryReporter*>(self)->ReadImage(data, length);
      },
      this, &report);
  // Only when no copy loaded and at least one was unusable; a missing file just starts empty
  // without this.
  if (code == GUARDED_NOT_LOADED && report.unusable > 0) {
    // The next save must not write over what could not be read.
    keep_unusable_candidates(report);
    log_error("%s: no copy could be read; the client history starts afresh (the damaged copies are kept as .bad files)",
              path);
  }
  // The first periodic save comes a full config_save_interval after loading.
  last_save_time_ = seconds_clock();
  log_debug(4, "client history: %Ld events pending, next id %Ld", storage_.Total(), next_event_id_);
}
