// The file-manager link's logic (see FinderExtensionLinker.h).
#include "shell/FinderExtensionLinker.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "crypto/FolderKey.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

namespace {

constexpr uint32_t kLogLink = 0x8000;

// Names are compared byte for byte with the plugin's, so their spelling must stay exactly as it
// is. The first six are the plugin's, the last three this program's.
const char kToDownload[] = "FeOnExtToDownloadNotification";
const char kToRemove[] = "FeOnExtToRemoveNotification";
const char kToRemoveCompletely[] = "FeOnExtToRemoveCompletelyNotification";
const char kToStop[] = "FeOnExtToStopNotification";
const char kFilesChanged[] = "FeOnExtFilesChangedNotification";
const char kExtPing[] = "FeOnExtPingAliveNotifiaction";
const char kUpdateStatuses[] = "FeOnSyncUpdateStatusesNotification";
const char kFoldersChanged[] = "FeOnSyncFoldersChangedNotification";
const char kSyncPing[] = "FeOnSyncPingAliveNotifiaction";

// The payload's paths: a list of absolute paths within the bounds, or
// false.
bool read_paths(const BencEntity* payload, std::vector<qstring>* paths) {
  // A missing or non-list payload is refused.
  if (!payload || !payload->is_list()) return false;
  const int64_t count = payload->list_size();
  // More than kMaxPaths entries refuses the whole message.
  if (count < 0 || static_cast<size_t>(count) > FinderExtensionLinker::kMaxPaths) return false;
  for (int64_t i = 0; i < count; i++) {
    const BencEntity* item = payload->list_at(i);
    size_t n = 0;
    const char* text = item && item->is_string() ? item->get_bytes(&n) : nullptr;
    // Each item must be a non-empty string of at most kMaxPathLength bytes, start with '/', and
    // hold no NUL, so c_str() later sees the whole path. On refusal the items already appended
    // stay in `paths`, and the caller discards them.
    if (!text || n == 0 || n > FinderExtensionLinker::kMaxPathLength || text[0] != '/' ||
        memchr(text, '\0', n) != nullptr)
      return false;
    paths->emplace_back(text, n);
  }
  return true;
}

}  // namespace

FinderExtensionLinker::FinderExtensionLinker(ExtensionStatusSource* source, Post post)
    : source_(source), post_(std::move(post)) {}

qstring FinderExtensionLinker::Encode(const char* name, const BencEntity* payload) {
  BencEntity message;
  message.init_dict();
  message.set_string("name", name);
  if (payload) {
    BencEntity copy;
    copy.copy_from(*payload);
    // The payload is copied into the message under the 7-byte key "payload".
    message.insert_key("payload", 7, copy);
  }
  size_t n = 0;
  // serialize hands back a buffer freed here. A null result gives an empty string.
  char* bytes = message.serialize(&n);
  qstring out = bytes ? qstring(bytes, n) : qstring();
  free(bytes);
  return out;
}

void FinderExtensionLinker::Start(int64_t now_ms) {
  (void)now_ms;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the first Start after a Stop pings. The ping is posted outside the lock.
    if (running_) return;
    running_ = true;
  }
  PingAliveExtension();
}

void FinderExtensionLinker::Stop() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  running_ = false;
  // Clears the shown files, their statuses and any pending publication. The registered requests
  // stay.
  watch_.clear();
  shown_.clear();
  due_ms_ = 0;
}

bool FinderExtensionLinker::running() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return running_;
}

void FinderExtensionLinker::SetRequests(ExtensionRequests* requests) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  requests_ = requests;
}

void FinderExtensionLinker::PingAliveExtension() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Cleared before posting, so IsEnabled stays false until the plugin answers this ping.
    answered_ = false;
  }
  if (post_) post_(kSyncPing, nullptr);
}

bool FinderExtensionLinker::IsEnabled(int64_t now_s) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Example: last answer at 100 s. At 130 this gives true, at 131 false.
  return answered_ && now_s - last_ping_s_ < 31;
}

bool FinderExtensionLinker::HandleMessage(const char* bytes, size_t length, int64_t now_ms) {
  BencEntity message;
  // The parse must consume every byte, so trailing bytes after the dictionary refuse the message.
  if (!bytes || length == 0 || message.parse(bytes, bytes + length) != bytes + length || !message.is_dict()) {
    log_info(kLogLink, "File-manager link: a message that is no dictionary was refused");
    return false;
  }
  const BencEntity* name_value = message.find("name");
  if (!name_value || !name_value->is_string()) return false;
  const qstring name = name_value->get_string_decoded();
  const BencEntity* payload = message.find("payload");

  if (name == kExtPing) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The answer's time is kept in seconds; its payload is ignored.
    last_ping_s_ = now_ms / 1000;
    answered_ = true;
    return true;
  }
  const bool known = name == kToDownload || name == kToRemove || name == kToRemoveCompletely || name == kToStop ||
                     name == kFilesChanged;
  std::vector<qstring> paths;
  if (!known || !read_paths(payload, &paths)) {
    // The name is the plugin's text: logged only when it is one of ours.
    log_info(kLogLink, "File-manager link: a request was refused (%s)", known ? name.c_str() : "unknown name");
    return false;
  }
  // Handled before the requests check, so statuses are kept even when no desktop logic is
  // registered.
  if (name == kFilesChanged) {
    FilesChanged(paths);
    return true;
  }
  ExtensionRequests* requests;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The pointer is read under the lock, and the desktop logic is then called without the link's
    // mutex held.
    requests = requests_;
  }
  if (!requests) {
    log_info(kLogLink, "File-manager link: a request is dropped: no desktop logic takes it");
    // The message was valid, so it counts as handled even though nothing took it.
    return true;
  }
  if (name == kToDownload) {
    for (const qstring& p : paths) requests->SelectiveSyncPath(p);
  } else if (name == kToRemove) {
    for (const qstring& p : paths) requests->RemoveSyncFile(p, false);
  } else if (name == kToRemoveCompletely) {
    // Removing from every device waits for the user's word.
    requests->ConfirmRemoveCompletely(paths, [requests, paths](bool confirmed) {
      if (!confirmed) return;
      for (const qstring& p : paths) requests->RemoveSyncFile(p, true);
    });
  } else if (name == kToStop) {
    bool changed = false;
    for (const qstring& p : paths) {
      // Only a path whose download stopped (0) is marked not kept, and only if it is shown.
      if (requests->StopDownloadingFile(p) != 0) continue;
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      auto it = watch_.find(p);
      if (it != watch_.end()) {
        it->second = kExtensionNotKept;
        changed = true;
      }
    }
    (void)changed;
    // A publication is scheduled whether or not any status changed.
    NotifyWatchInfoChanged(false, now_ms);
  }
  return true;
}

void FinderExtensionLinker::FilesChanged(const std::vector<qstring>& shown) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Newly shown paths get a status from the source, and paths it gives none are left out. Paths
  // already watched keep their stored status. Paths no longer shown are dropped. Example: watching
  // {a,b} with {b,c} shown gives {b,c}.
  shown_ = shown;
  bool added = false;
  std::set<qstring> keep;
  for (const qstring& path : shown) {
    keep.insert(path);
    if (watch_.count(path)) continue;
    int32_t status = 0;
    if (!source_ || !source_->StatusOf(path, &status)) continue;
    watch_[path] = status;
    added = true;
  }
  for (auto it = watch_.begin(); it != watch_.end();) {
    if (keep.count(it->first))
      ++it;
    else
      it = watch_.erase(it);
  }
  // Publishes only when a path was added; removals alone send nothing.
  if (added) PublishLocked();
}

void FinderExtensionLinker::SetProgressForFile(const qstring& path, int32_t percent, int64_t now_ms) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = watch_.find(path);
    // Progress for a path that is not shown is not stored.
    if (it != watch_.end()) it->second = percent;
  }
  NotifyWatchInfoChanged(false, now_ms);
}

void FinderExtensionLinker::NotifyWatchInfoChanged(bool immediately, int64_t now_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (immediately) {
    PublishLocked();
    return;
  }
  // A pending publication is not moved: a change at 1000 sets 1300, and a change at 1200 leaves it
  // at 1300.
  if (due_ms_ != 0) return;
  due_ms_ = now_ms + kPublishDelayMs;
  // Zero means "none pending", so a computed 0 becomes 1.
  if (due_ms_ == 0) due_ms_ = 1;
}

void FinderExtensionLinker::Tick(int64_t now_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (due_ms_ != 0 && now_ms >= due_ms_) PublishLocked();
}

int64_t FinderExtensionLinker::DueMs() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return due_ms_;
}

void FinderExtensionLinker::PublishLocked() {
  BencEntity statuses;
  statuses.init_dict();
  // Every watched status goes out each time, keyed by path.
  for (const auto& [path, status] : watch_) statuses.set_int(path.c_str(), status);
  due_ms_ = 0;
  // post_ runs with the mutex held; through the server it goes to Send, which takes the clients'
  // lock.
  if (post_) post_(kUpdateStatuses, &statuses);
}

void FinderExtensionLinker::OnListOfFoldersChanged() {
  // Read from the source without the link's mutex.
  std::vector<ExtensionFolder> folders = source_ ? source_->Folders() : std::vector<ExtensionFolder>();
  BencEntity list;
  list.init_dict();
  for (const ExtensionFolder& f : folders) {
    BencEntity* entry = list.set_dict(f.path.c_str());
    if (!entry) continue;
    entry->set_bool("FeIsReadWriteKeyName", f.read_write);
    entry->set_bool("FeIsSelectiveKeyName", f.selective);
  }
  if (post_) post_(kFoldersChanged, &list);
}

void FinderExtensionLinker::OnConfigLoaded() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A copy, because FilesChanged assigns shown_ from its argument. The recursive mutex lets
  // FilesChanged lock again. Only shown paths missing from watch_ are read anew.
  std::vector<qstring> shown = shown_;
  FilesChanged(shown);
}

void FinderExtensionLinker::OnSelectiveSyncModeChanged(const qstring& folder_path) {
  // An empty path or "/" alone is refused.
  if (folder_path.size() <= 1) {
    log_error("File-manager link: a selective mode change without a folder path");
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Erases every watched path whose bytes begin with the folder path.
    for (auto it = watch_.begin(); it != watch_.end();) {
      if (it->first.size() >= folder_path.size() &&
          memcmp(it->first.c_str(), folder_path.c_str(), folder_path.size()) == 0)
        it = watch_.erase(it);
      else
        ++it;
    }
  }
  // The folder list goes out first. Then the erased paths, being unwatched, are read anew and
  // published if any come back.
  OnListOfFoldersChanged();
  OnConfigLoaded();
}

std::map<qstring, int32_t> FinderExtensionLinker::statuses() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return watch_;
}

namespace {

// The running folders and their entries.
class CoreSource : public ExtensionStatusSource {
 public:
  bool StatusOf(const qstring& path, int32_t* status) override {
    // Every registry and entry read happens under the core lock.
    CoreLock lock;
    SyncFolder* folder = FolderRegistry::Instance().FindForFile(path.c_str());
    if (!folder || !folder->GetFilesController()) return false;
    // A placeholder stands for its file: the file's status, under the
    // placeholder's path.
    qstring real = IsPlaceholderPath(path.c_str()) ? RemovePlaceholderSuffix(path.c_str()) : path;
    qstring root = folder->GetPath();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The path must lie strictly below the root. The root itself, the root plus a bare slash, and
    // a sibling such as "/data/ab" for root "/data/a" are all refused.
    if (real == root || real.size() <= root.size() + 1 || memcmp(real.c_str(), root.c_str(), root.size()) != 0 ||
        real[root.size()] != '/')
      return false;
    const qstring relative(real.c_str() + root.size() + 1);
    SyncFileEntry* entry = folder->GetFilesController()->FindEntry(relative);
    if (!entry) return false;
    int32_t s = kExtensionNotKept;
    // An entry not selected for download is not kept. A selected folder or a complete file gets a
    // done value by the folder's mode.
    if (entry->IsSelectedForDownload()) {
      s = folder->IsSelectiveSync() ? kExtensionSelectiveDone : kExtensionDone;
      const uint64_t total = entry->GetPieceCount();
      const uint64_t have = entry->GetHaveCount();
      // A partial file reports its percent rounded down to a multiple of 5: 37 of 40 pieces gives
      // 3700/40 = 92, then 92/5*5 = 90.
      if (entry->GetType() == SyncFileEntry::kFile && total > 0 && have != total)
        s = static_cast<int32_t>(have * 100 / total / 5 * 5);
    }
    *status = s;
    return true;
  }

  std::vector<ExtensionFolder> Folders() override {
    std::vector<ExtensionFolder> out;
    CoreLock lock;
    for (SyncFolder* folder : FolderRegistry::Instance().All()) {
      // Service folders are left out of the list.
      if (folder->IsServiceFolder()) continue;
      ExtensionFolder f;
      f.path = folder->GetPath();
      // Read-write only when the folder has a key and that key can write.
      f.read_write = folder->GetKey() && folder->GetKey()->CanWrite();
      f.selective = folder->IsSelectiveSync();
      out.push_back(f);
    }
    return out;
  }
};

}  // namespace

ExtensionStatusSource* CoreExtensionStatusSource() {
  // Created on the first call; the initialisation of a function-local static runs once even across
  // threads.
  static CoreSource* source = new CoreSource();  // stateless, kept to the end
  return source;
}
