// Folder icons (see FolderIconManager.h).
#include "shell/FolderIconManager.h"

#include <atomic>

#include "crypto/FolderKey.h"
#include "foundation/qvlog.h"
#include "runtime/CoreLock.h"
#include "sync/FolderRegistry.h"
#include "sync/SyncFolder.h"

// The lambdas posted to the icons' queue share this state. Each lambda holds its own shared_ptr,
// so after the destructor has set `stopped` the lambda can still read the flag safely and then
// returns without touching the icons.
struct FolderIconManager::State {
  std::shared_ptr<FileIcons> icons;
  std::atomic<bool> stopped{false};
};

namespace {

constexpr uint32_t kLogIcons = 0x2;

// Find and All both filter through this, so a service folder, or one still waiting for an
// invitation, is never handed to SetFor.
bool gets_icon(SyncFolder* folder) { return !folder->IsServiceFolder() && !folder->IsWaitingForInvitation(); }

IconFolder icon_folder(SyncFolder* folder) {
  IconFolder f;
  f.path = folder->GetPath();
  // A folder with no key counts as read-only; read_write is true only when a key exists and that
  // key can write.
  f.read_write = folder->GetKey() && folder->GetKey()->CanWrite();
  return f;
}

class CoreSource : public IconFolderSource {
 public:
  bool Find(uint64_t folder_id, IconFolder* out) override {
    // The registry is searched and the folder's path and key are read while the core lock is held,
    // and the result is copied out by value.
    CoreLock lock;
    SyncFolder* folder = FolderRegistry::Instance().FindById(folder_id);
    if (!folder || !gets_icon(folder)) return false;
    *out = icon_folder(folder);
    return true;
  }
  std::vector<IconFolder> All() override {
    std::vector<IconFolder> out;
    CoreLock lock;
    for (SyncFolder* folder : FolderRegistry::Instance().All())
      if (gets_icon(folder)) out.push_back(icon_folder(folder));
    return out;
  }
};

}  // namespace

// A single static source is shared by the whole process; callers only borrow the pointer.
IconFolderSource* CoreIconFolderSource() {
  static CoreSource source;
  return &source;
}

FolderIconManager::FolderIconManager(std::shared_ptr<FileIcons> icons, IconFolderSource* source)
    : state_(std::make_shared<State>()), source_(source) {
  state_->icons = std::move(icons);
}

// Only raises the flag; lambdas already queued check it when they run and return without setting
// anything.
FolderIconManager::~FolderIconManager() { state_->stopped = true; }

void FolderIconManager::SetFor(const IconFolder& folder) {
  std::shared_ptr<State> state = state_;
  state_->icons->Post([state, folder] {
    if (state->stopped) return;
    // An empty picture name means nothing is set. The debug line is written only when
    // SetCustomIcon reports success.
    const std::string picture = state->icons->FolderPicture(folder.read_write);
    if (!picture.empty() && state->icons->SetCustomIcon(picture, folder.path))
      log_debug(kLogIcons, "Folder icon (%s) set for %s", folder.read_write ? "read-write" : "read-only",
                folder.path.c_str());
  });
}

void FolderIconManager::OnFolderAdded(uint64_t folder_id) {
  IconFolder folder;
  if (source_->Find(folder_id, &folder)) SetFor(folder);
}

// The folder is looked up again, so its icon is set for the access it has now, or skipped if it no
// longer gets one.
void FolderIconManager::OnFolderPermissionChanged(uint64_t folder_id) { OnFolderAdded(folder_id); }

void FolderIconManager::OnFolderRemoved(const std::string& path) {
  // An empty path posts nothing. Otherwise the call is queued behind any earlier SetFor, so it
  // runs after that folder's icon was set.
  if (path.empty()) return;
  std::shared_ptr<State> state = state_;
  state_->icons->Post([state, path] {
    if (!state->stopped) state->icons->SetCustomIcon("", path);
  });
}

void FolderIconManager::OnConfigLoaded() {
  // Only the first notification sets icons; config_seen_ is never reset.
  if (config_seen_) return;
  config_seen_ = true;
  for (const IconFolder& folder : source_->All()) SetFor(folder);
}
