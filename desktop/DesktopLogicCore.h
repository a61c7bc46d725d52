// What the desktop logic asks of the rest of the system: the core's folders
// and entries (always with the core lock held), and the user's side (the
// interface's windows and events, notifications, opening files, the
// clipboard). The process uses DesktopLogicSystem; tests put a recording one
// in its place.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"

class SyncCoreListener;
class SyncFileEntry;
class SyncFolder;
class SyncNotification;

// One entry of a folder, named by its folder's id and its path inside the
// folder: that pair, never the entry's address, is what a download task
// waits for.
struct DesktopEntry {
  uint64_t folder_id = 0;
  qstring folder_path;
  qstring relative;   // inside the folder
  qstring full_path;  // on disk
  qstring name;       // the entry's sync name
};

struct DesktopFolderState {
  bool enabled = true;
  bool paused = false;
  bool selective = false;
};

// A synced folder found for a path that is to be shared.
struct DesktopShareFolder {
  uint64_t folder_id = 0;
  bool read_only = false;
  // 0, 403 (the key is pending) or 5 (a managed folder this user does not own).
  int32_t refusal = 0;
  bool secret_key = false;  // an unmanaged key, which can be copied as text
  qstring key_text;         // the read-write or read-only key text, as asked
  qstring name;             // the folder's display name
};

class DesktopLogicCore {
 public:
  virtual ~DesktopLogicCore() = default;

  // The core has loaded its state.
  virtual bool IsReady() = 0;

  // ---- With the core lock held ----
  // 0, 404 (no folder with a files controller holds the path) or 405 (no
  // entry for it); a placeholder's path names its entry.
  virtual int32_t ResolveEntry(const qstring& path, DesktopEntry* out) = 0;
  virtual DesktopFolderState FolderState(uint64_t folder_id) = 0;
  // The entry's download on this device: asked for (false: refused),
  // removed, cancelled.
  virtual bool SelectForDownload(const DesktopEntry& entry) = 0;
  virtual void RemoveFromDevice(const DesktopEntry& entry, bool completely) = 0;
  virtual void CancelDownload(const DesktopEntry& entry) = 0;
  // Whether some peer of the folder can provide the entry.
  virtual bool AnyPeerCanProvide(const DesktopEntry& entry) = 0;
  // Registers the listener with the folder's own listeners (once).
  virtual void FollowFolder(uint64_t folder_id, SyncCoreListener* listener) = 0;
  // The id and path of an entry an event names; false when it has none.
  virtual bool Identify(SyncFileEntry* entry, SyncFolder* folder, DesktopEntry* out) = 0;
  // Whether the path is an existing folder on disk.
  virtual bool IsDirectory(const qstring& path) = 0;
  // Whether the path is an existing plain file on disk.
  virtual bool IsFile(const qstring& path) = 0;
  // The synced folder with exactly this path; false when there is none.
  virtual bool FindShareFolder(const qstring& path, bool read_only, DesktopShareFolder* out) = 0;
  // OnNewShareAdded / OnLinkShareAdded on every core listener (folder id 0:
  // no folder).
  virtual void TellNewShare(uint64_t folder_id, int32_t result, bool read_only) = 0;
  virtual void TellLinkShare(int32_t result) = 0;

  // ---- The user's side; no lock needed ----
  virtual void ShowErrorWindow(int32_t code, const qstring& folder, const qstring& file) = 0;
  virtual void OpenShareWindow(uint64_t folder_id) = 0;
  virtual void SendSharePathEvent(const qstring& path) = 0;
  virtual void OpenLinkInUI(const qstring& link) = 0;
  virtual void Notify(const std::shared_ptr<SyncNotification>& notification) = 0;
  virtual void OpenFile(const qstring& path) = 0;
  virtual void CopyText(const qstring& text) = 0;
  virtual void ReportFileAction(const char* action) = 0;
};
