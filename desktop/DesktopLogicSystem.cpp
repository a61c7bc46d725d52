// The desktop logic's view of the running process (see DesktopLogicSystem.h).
#include "desktop/DesktopLogicSystem.h"

#include <sys/stat.h>

#include "DesktopUI/SyncUIListenerController.h"
#include "core/SyncManager.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "desktop/DesktopUI.h"
#include "files/FilesAvailability.h"
#include "files/FilesControllerStrategy.h"
#include "files/PlaceholderNames.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "identity/FolderUsers.h"
#include "platform/DesktopDialogs.h"
#include "platform/DesktopOpen.h"
#include "reports/Stat.h"
#include "runtime/CoreLock.h"
#include "runtime/FolderPaths.h"
#include "sync/SyncFolder.h"
#include "sync/SyncPeer.h"

namespace {

// This may return null before the core exists; every caller below checks for that.
SyncManager* Manager() { return SyncManager::ExistingInstance(); }

SyncFolder* FolderById(uint64_t id) {
  SyncManager* m = Manager();
  return m ? m->FindFolderById(id) : nullptr;
}

// The live entry of a resolved path, or null when it has gone since.
SyncFileEntry* Live(const DesktopEntry& entry, SyncFilesController** controller) {
  // *controller is written only when the folder has a files controller, so callers start it at
  // null.
  SyncFolder* folder = FolderById(entry.folder_id);
  if (!folder || !folder->GetFilesController()) return nullptr;
  *controller = folder->GetFilesController().get();
  return (*controller)->FindEntry(entry.relative);
}

// A null strategy also means *live is null, because the entry has gone since it was resolved.
FilesControllerStrategy* StrategyOf(const DesktopEntry& entry, SyncFileEntry** live) {
  SyncFilesController* controller = nullptr;
  *live = Live(entry, &controller);
  return *live ? controller->GetStrategy().get() : nullptr;
}

}  // namespace

bool DesktopLogicSystem::IsReady() {
  SyncManager* m = Manager();
  return m && m->IsReady();
}

int32_t DesktopLogicSystem::ResolveEntry(const qstring& path, DesktopEntry* out) {
  ASSERT_CORE_LOCKED();
  SyncManager* m = Manager();
  // Stripping the placeholder suffix makes a placeholder's path resolve to the entry it stands
  // for.
  qstring normal = NormalizeFolderPath(path.c_str());
  if (IsPlaceholderPath(normal.c_str())) normal = RemovePlaceholderSuffix(normal.c_str());
  SyncFolder* folder = m ? m->FindFolderForFile(normal.c_str()) : nullptr;
  // A folder without a files controller counts as no folder. *out is written only on the 0 result.
  if (!folder || !folder->GetFilesController()) return 404;
  const auto& controller = folder->GetFilesController();
  qstring relative = controller->MakeRelativePath(normal);
  SyncFileEntry* entry = controller->FindEntry(relative);
  if (!entry) return 405;
  out->folder_id = folder->GetId();
  out->folder_path = folder->GetPath();
  out->relative = relative;
  out->full_path = entry->GetPath();
  out->name = entry->GetName();
  return 0;
}

DesktopFolderState DesktopLogicSystem::FolderState(uint64_t folder_id) {
  // An unknown folder id yields the defaults: enabled, not paused, not selective.
  DesktopFolderState state;
  if (SyncFolder* folder = FolderById(folder_id)) {
    state.enabled = !folder->GetState().IsStopped();  // stopped by the user
    state.paused = folder->IsPaused();
    state.selective = folder->IsSelectiveSync();
  }
  return state;
}

bool DesktopLogicSystem::SelectForDownload(const DesktopEntry& entry) {
  SyncFileEntry* live = nullptr;
  FilesControllerStrategy* strategy = StrategyOf(entry, &live);
  // This is false both when the entry has gone and when the strategy refuses.
  return strategy && strategy->SelectForDownload(live);
}

void DesktopLogicSystem::RemoveFromDevice(const DesktopEntry& entry, bool completely) {
  SyncFileEntry* live = nullptr;
  // This does nothing when the entry no longer exists; the same holds for CancelDownload.
  if (FilesControllerStrategy* strategy = StrategyOf(entry, &live)) strategy->RemoveFromDevice(live, completely);
}

void DesktopLogicSystem::CancelDownload(const DesktopEntry& entry) {
  SyncFileEntry* live = nullptr;
  if (FilesControllerStrategy* strategy = StrategyOf(entry, &live)) strategy->CancelDownload(live);
}

bool DesktopLogicSystem::AnyPeerCanProvide(const DesktopEntry& entry) {
  SyncFilesController* controller = nullptr;
  SyncFileEntry* live = Live(entry, &controller);
  if (!live) return false;
  // A downloaded entry is already here, so no peer is asked.
  if (live->IsDownloaded()) return true;
  // This finds the same folder Live just found, with the core lock held, so it is not null here.
  SyncFolder* folder = FolderById(entry.folder_id);
  // One peer with a nonzero piece count for the entry's pieces is enough; null peers are skipped.
  for (const auto& peer : folder->GetPeers())
    if (peer &&
        controller->GetAvailability().CountPiecesToDownload(peer->GetAvailabilityIndex(), EntryPieces::Of(*live)) > 0)
      return true;
  return false;
}

// An unknown folder id is ignored.
void DesktopLogicSystem::FollowFolder(uint64_t folder_id, SyncCoreListener* listener) {
  // A second registration under the name is refused by the folder.
  if (SyncFolder* folder = FolderById(folder_id)) folder->AddListenerEntry(listener, "SyncDesktopLogic");
}

bool DesktopLogicSystem::Identify(SyncFileEntry* entry, SyncFolder* folder, DesktopEntry* out) {
  if (!folder) return false;
  out->folder_id = folder->GetId();
  out->folder_path = folder->GetPath();
  // An event without an entry still identifies its folder; relative, full_path and name are left
  // as they were.
  if (!entry) return true;
  out->relative = entry->GetRelativePath();
  return true;
}

bool DesktopLogicSystem::IsDirectory(const qstring& path) {
  struct stat st;
  // An empty path fails without a stat call. stat follows symbolic links, so a link to a folder
  // counts.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DesktopLogicSystem::IsFile(const qstring& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DesktopLogicSystem::FindShareFolder(const qstring& path, bool read_only, DesktopShareFolder* out) {
  ASSERT_CORE_LOCKED();
  SyncManager* m = Manager();
  // The path is normalised first, then it must equal a folder's path exactly, not merely lie
  // inside one.
  SyncFolder* folder = m ? m->FindFolderByPath(NormalizeFolderPath(path.c_str()).c_str()) : nullptr;
  if (!folder) return false;
  out->folder_id = folder->GetId();
  out->read_only = read_only;
  out->name = folder->GetName();
  const auto& key = folder->GetKey();
  // A missing, invalid or invitation key gives 403. A managed key gives 5 unless its user is the
  // folder's owner, and an owner gets no key text. Only an unmanaged secret yields copyable text,
  // chosen by read_only.
  if (!key || !key->IsValid() || key->IsInvitation()) {
    out->refusal = 403;
  } else if (key->GetKind() == FolderKey::kManaged) {
    auto users = folder->GetUsersController();
    auto me = users ? users->FindUser(key->GetUserId()) : nullptr;
    if (!me || me->GetAccessType() != FolderUser::kOwner) out->refusal = 5;
  } else if (std::shared_ptr<SyncSecret> secret = key->GetSecret()) {
    out->secret_key = true;
    out->key_text = read_only ? secret->GetReadOnlyText() : secret->GetText();
  }
  return true;
}

void DesktopLogicSystem::TellNewShare(uint64_t folder_id, int32_t result, bool read_only) {
  SyncManager* m = Manager();
  if (!m) return;
  // Folder id 0 and an unknown id both reach listeners as a null folder.
  SyncFolder* folder = folder_id ? m->FindFolderById(folder_id) : nullptr;
  m->listeners().Deliver([&](SyncCoreListener* l) { l->OnNewShareAdded(folder, result, read_only); });
}

void DesktopLogicSystem::TellLinkShare(int32_t result) {
  // Without a manager, no listener hears the result.
  if (SyncManager* m = Manager())
    m->listeners().Deliver([&](SyncCoreListener* l) { l->OnLinkShareAdded(nullptr, result); });
}

void DesktopLogicSystem::ShowErrorWindow(int32_t code, const qstring& folder, const qstring& file) {
  DesktopUI::GetInstance()->ShowErrorWindow(code, folder, file);
}

void DesktopLogicSystem::OpenShareWindow(uint64_t folder_id) { DesktopUI::GetInstance()->OpenShareWindow(folder_id); }

void DesktopLogicSystem::SendSharePathEvent(const qstring& path) { DesktopUI::GetInstance()->SendSharePathEvent(path); }

void DesktopLogicSystem::OpenLinkInUI(const qstring& link) { DesktopUI::GetInstance()->OpenLinkInUI(link); }

void DesktopLogicSystem::Notify(const std::shared_ptr<SyncNotification>& notification) {
  // The notification is dropped when no interface listener controller exists.
  if (SyncUIListenerController* controller = SyncUIListenerController::GetInstance())
    controller->OnShowNotification(notification);
}

// These last three hand the text on to the platform's opener, the clipboard and the usage
// statistics.
void DesktopLogicSystem::OpenFile(const qstring& path) { OpenFileWithDefaultApp(path.c_str()); }

void DesktopLogicSystem::CopyText(const qstring& text) { CopyTextToClipboard(text.c_str()); }

void DesktopLogicSystem::ReportFileAction(const char* action) { Stat::ReportFileAction(action); }
