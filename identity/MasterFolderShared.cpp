// The master folder's shared areas: the notifications every device of the
// user sees alike, and the interface's two key-value stores (local storage
// and commands).
#include <string.h>

#include <algorithm>

#include "foundation/FileUtil.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/strutil.h"
#include "identity/MasterFolderHost.h"
#include "identity/MdRecordFile.h"
#include "identity/SyncMasterFolder.h"
#include "runtime/CoreLock.h"

namespace {

// For example, the id "n1" gives "notifications/n1.dat".
qstring NotificationFile(const qstring& id) {
  qstring name = id;
  name += ".dat";
  return path_join("notifications", name);
}

// Byte-wise, the shorter first on a common prefix.
bool SortsFirst(const qstring& a, const qstring& b) {
  int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  // For example, "ab" against "abc": the first 2 bytes are equal, so c is 0 and the shorter "ab"
  // sorts first.
  return c != 0 ? c < 0 : a.size() < b.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Notifications

bool SyncMasterFolder::AddNotification(std::shared_ptr<MdNotification> notification) {
  Log("Add notification");
  // Two notifications count as duplicates through IsSameAs, not through equal ids.
  if (!notification) return false;
  for (const auto& q : notifications_)
    if (q->IsSameAs(*notification)) {
      Log("Add notification failed: notification is already added");
      return false;
    }
  notifications_.push_back(std::move(notification));
  return true;
}

bool SyncMasterFolder::HandOverNotification(std::shared_ptr<MdNotification> n) {
  // The event notifications take it (and hand it back here); without them
  // the master folder keeps it itself.
  return notification_source_.add ? notification_source_.add(std::move(n)) : AddNotification(std::move(n));
}

// Only an id that passes IsRecordFileName is turned into a path and deleted.
void SyncMasterFolder::DeleteNotificationFile(const qstring& id) {
  if (!IsRecordFileName(id)) return;
  Log("[load notifications] try to delete a file %s", GetFullPath(NotificationFile(id)).c_str());
  DeleteRecordFile(path_, NotificationFile(id));
}

// Reads each ".dat" file under "notifications", builds a notification from it and deletes the file
// when it has expired. A notification new to the list is handed over. One that matches a held
// notification is merged into it: the used flag only ever goes from unused to used, and when the
// two ids differ, the id that sorts first survives and the other one's file is deleted.
bool SyncMasterFolder::LoadNotifications() {
  Log("Loading notifications");
  ASSERT_CORE_LOCKED();
  if (!CheckReady("load notifications")) {
    Log("Failed to load notifications");
    return false;
  }
  AreaState& area = areas_[kMdAreaNotifications];
  // SaveNotifications may call this method, so the area must not already be loading.
  qv_assert(!area.loading);
  area.loading = true;
  bool changed = false;
  size_t loaded = 0;
  qstring root = GetFullPath("notifications");
  std::vector<qstring> names;
  if (is_directory(root.c_str()) && list_directory(names, root.c_str(), false) == 0) {
    for (const qstring& name : names) {
      const char* ext = get_file_extension(name.c_str());
      if (!ext || strcmp(ext, "dat") != 0) continue;
      qstring rel = path_join("notifications", name);
      BencEntity dict;
      if (!LoadBencodeFile(path_, rel, &dict)) {
        log_info(kMasterFolderLogMask | kLogDefaultBit,
                 "MD[%04X]: [load notifications] unable to read dictionary from file %s", GetLogId(),
                 GetFullPath(rel).c_str());
        continue;
      }
      // Without a builder no file yields a notification, and every file is skipped.
      std::shared_ptr<MdNotification> n = notification_source_.build ? notification_source_.build(dict) : nullptr;
      // The id names its file: one that cannot is no notification of ours.
      if (!n || !IsRecordFileName(n->GetId())) {
        log_info(kMasterFolderLogMask | kLogDefaultBit,
                 "MD[%04X]: [load notifications] unable to build notification object from file %s", GetLogId(),
                 GetFullPath(rel).c_str());
        continue;
      }
      // A notification just read matches its file, so it starts out clean.
      n->ClearDirty();
      if (n->IsExpired()) {
        Log("[load notifications] notification is ok to delete, remove %s", GetFullPath(rel).c_str());
        DeleteRecordFile(path_, rel);
        continue;
      }
      // Counts each unexpired file kept, including those merged into an existing notification.
      loaded++;
      auto same = std::find_if(notifications_.begin(), notifications_.end(),
                               [&](const std::shared_ptr<MdNotification>& q) { return q->IsSameAs(*n); });
      if (same == notifications_.end()) {
        if (!HandOverNotification(n))
          log_info(kMasterFolderLogMask | kLogDefaultBit,
                   "MD[%04X]: [load notifications] unable to add new notification to the list %s", GetLogId(),
                   GetFullPath(rel).c_str());
        continue;
      }
      std::shared_ptr<MdNotification> q = *same;
      Log("[load notifications] merge existing notification %s:%d with remote %s:%d", q->GetId().c_str(),
          q->IsUsed() ? 1 : 0, n->GetId().c_str(), n->IsUsed() ? 1 : 0);
      if (!q->IsUsed() && n->IsUsed()) {
        Log("[load notifications] update notification used value");
        q->MarkUsed();
      }
      if (q->GetId() == n->GetId()) continue;
      Log("[load notifications] detected different notifications ids: will remove one of them");
      // For example, held "a1" and loaded "b2": "a1" sorts first, so the file b2.dat is deleted
      // and "a1" stays. Loaded "a0" instead replaces "a1", and a1.dat is deleted.
      if (SortsFirst(q->GetId(), n->GetId())) {
        DeleteNotificationFile(n->GetId());
        changed = true;
        continue;
      }
      if (q->IsUsed() && !n->IsUsed()) {
        n->MarkUsed();
        changed = true;
      }
      DeleteNotificationFile(q->GetId());
      // The old entry is erased before the hand-over; otherwise AddNotification would refuse the
      // replacement as IsSameAs the old one.
      notifications_.erase(same);
      if (!HandOverNotification(n))
        log_info(kMasterFolderLogMask | kLogDefaultBit,
                 "MD[%04X]: [load notifications] unable to add new notification to the list %s", GetLogId(),
                 GetFullPath(rel).c_str());
    }
  }
  area.loading = false;
  area.loaded = true;
  area.reload = false;
  // A save follows after a merge, or when the count differs. For example, two files merged into
  // one notification give loaded 2 against a list size of 1.
  if (changed || loaded != notifications_.size()) SaveNotifications();
  return true;
}

// Loads the area first if it never has been, so that files are merged before anything is written.
// Only dirty or expired notifications are touched: an expired one has its file deleted, a dirty
// one is written.
bool SyncMasterFolder::SaveNotifications() {
  Log("Saving notifications");
  AreaState& area = areas_[kMdAreaNotifications];
  if (!area.loaded && !area.loading) LoadNotifications();
  if (!CheckReady("save notifications")) {
    Log("Failed to save notifications");
    return false;
  }
  qv_assert(!area.saving);
  area.saving = true;
  bool result = true;
  bool delayed = false;
  for (const auto& n : notifications_) {
    bool expired = n->IsExpired();
    if (!n->IsDirty() && !expired) continue;
    const qstring id = n->GetId();
    if (!IsRecordFileName(id)) {
      log_info(kMasterFolderLogMask | kLogDefaultBit,
               "MD[%04X]: a notification whose id is no file name is not written", GetLogId());
      result = false;
      continue;
    }
    EnsureDirectory("notifications");
    const qstring rel = NotificationFile(id);
    if (expired) {
      Log("[save notifications] remove file %s", GetFullPath(rel).c_str());
      DeleteRecordFile(path_, rel);
      continue;
    }
    BencEntity dict;
    // The notification saves into the file's current dictionary, or into an empty one when there
    // is no readable file.
    if (!LoadBencodeFile(path_, rel, &dict)) dict.init_dict();
    int answer = n->Save(dict);
    // A kNotReady answer leaves the notification dirty, so it is written on a later save.
    if (answer == MdNotification::kNotReady) {
      log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: Delayed writting notifcation %s", GetLogId(),
               id.c_str());
      delayed = true;
    } else if (answer == 0) {
      bool written = SaveBencodeFile(path_, rel, dict);
      if (written) n->ClearDirty();
      result = result && written;
    } else {
      log_info(kMasterFolderLogMask | kLogDefaultBit, "MD[%04X]: Filed to save notification %s error: %d", GetLogId(),
               id.c_str(), answer);
    }
  }
  area.saving = false;
  // A delayed notification, or one whose write failed, is written by a
  // later save of the areas.
  area.save = delayed || !result;
  return result;
}

// ---------------------------------------------------------------------------
// Local storage and commands

bool SyncMasterFolder::LoadStore(uint32_t area_id, MdSharedStorage& store, const char* dir, const char* what) {
  Log("Loading %s", what);
  ASSERT_CORE_LOCKED();
  qstring tag("load ");
  tag += dir;
  if (!CheckReady(tag.c_str())) {
    Log("Failed to load %s", what);
    return false;
  }
  EnsureDirectory(dir);
  AreaState& area = areas_[area_id];
  qv_assert(!area.loading);
  area.loading = true;
  // Any result of store.Load is ignored; the area counts as loaded either way.
  store.Load(path_, dir);
  area.loading = false;
  area.loaded = true;
  area.reload = false;
  return true;
}

bool SyncMasterFolder::SaveStore(uint32_t area_id, MdSharedStorage& store, const char* dir, const char* what) {
  Log("Saving %s", what);
  ASSERT_CORE_LOCKED();
  qstring tag("save ");
  tag += dir;
  if (!CheckReady(tag.c_str())) {
    Log("Failed to save %s", what);
    return false;
  }
  EnsureDirectory(dir);
  AreaState& area = areas_[area_id];
  qv_assert(!area.saving);
  area.saving = true;
  bool ok = store.Save(path_, dir);
  area.saving = false;
  // A key that was not written stays dirty; the idle tick tries again.
  area.save = !ok;
  return ok;
}

bool SyncMasterFolder::LoadLocalStorage() {
  if (!LoadStore(kMdAreaLocalStorage, local_storage_, "localstorage", "local storage")) return false;
  // The listeners are told of the new contents only after a successful load.
  CoreLock lock;
  TellGlobal([](SyncCoreListener* l) { l->OnLocalStorageChanged(); });
  return true;
}

bool SyncMasterFolder::LoadCommands() { return LoadStore(kMdAreaCommands, commands_, "commands", "commands"); }

bool SyncMasterFolder::SaveLocalStorage() {
  return SaveStore(kMdAreaLocalStorage, local_storage_, "localstorage", "local storage");
}

bool SyncMasterFolder::SaveCommands() { return SaveStore(kMdAreaCommands, commands_, "commands", "commands"); }

MdSharedStorage& SyncMasterFolder::GetLocalStorage() {
  // The store loads lazily on first access. The loading check stops a load from starting again
  // while one is already running.
  if (!areas_[kMdAreaLocalStorage].loaded && !areas_[kMdAreaLocalStorage].loading) LoadLocalStorage();
  return local_storage_;
}

MdSharedStorage& SyncMasterFolder::GetCommands() {
  if (!areas_[kMdAreaCommands].loaded && !areas_[kMdAreaCommands].loading) LoadCommands();
  return commands_;
}
