// The strategy of a folder's files controller: what a local change means for
// the folder (publish it, put it back, keep it aside), which entries are
// wanted on this device, and what happens to files that are not. The factory
// picks the class from whether the folder key may sign and whether the
// folder is selective; the controller replaces its strategy when either
// changes. All operations run on the sync thread with the core lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/templates.h"

class FolderJournal;
class FolderKey;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;

class FilesControllerStrategy {
 public:
  // A new strategy for the controller, activated; null (logged) when this
  // build has no strategy for the folder's access and selective mode.
  static std::shared_ptr<FilesControllerStrategy> Create(SyncFilesController* controller);

  explicit FilesControllerStrategy(SyncFilesController* controller);
  virtual ~FilesControllerStrategy();
  FilesControllerStrategy(const FilesControllerStrategy&) = delete;
  FilesControllerStrategy& operator=(const FilesControllerStrategy&) = delete;

  // Once, right after construction.
  virtual void Activate() = 0;
  // The user asks for the entry on this device (selective folders).
  virtual bool SelectForDownload(SyncFileEntry* entry);
  // Whether the object on disk needs a new or changed entry (a NewEntryJob).
  virtual bool IsLocalUpdateNeeded(const SyncFileInfo& info, SyncFileEntry* entry) = 0;
  virtual void SetOverwriteMode(bool overwrite) = 0;
  // A new or changed local object, hashed: the tree entry to follow up, or null.
  virtual SyncFileEntry* AddLocalEntry(SyncFileEntry* entry) = 0;
  virtual SyncFileEntry* AddLocalStream(SyncFileEntry* entry);
  // The path disappeared from disk.
  virtual void OnLocalRemove(const qstring& path, SyncFileEntry* entry) = 0;
  // A rename on disk recognised by file id and accepted.
  virtual void OnLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry,
                             SyncFileEntry* target) = 0;
  virtual void OnStreamMissing(SyncFileEntry* stream) = 0;
  virtual void OnSelectiveModeChanged();
  // The entry and its subtree are gone locally; `propagate`: the removal
  // becomes the folder's state.
  virtual void RemoveEntry(SyncFileEntry* entry, bool propagate);
  virtual std::vector<SyncFileEntry*> GetInvalidatedEntries(std::vector<SyncFileEntry*> list, size_t n) = 0;
  virtual void RemoveFromDevice(SyncFileEntry* entry, bool from_all_devices);
  virtual void CancelDownload(SyncFileEntry* entry) = 0;
  virtual void ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry* remote) = 0;
  // The tree entry of a full path on disk.
  virtual SyncFileEntry* FindEntryByPath(const qstring& full_path);
  virtual bool AcceptsLocalRename(const qstring& old_path, const qstring& new_path, SyncFileEntry* entry);
  virtual bool IsSelective() const = 0;
  virtual bool CreatesUnselectedEntries() const { return true; }
  virtual bool UsesPlaceholders() const { return false; }
  // 0 read-write, 1 read-only.
  virtual int32_t GetAccessMode() const = 0;
  virtual void OnCleanup() {}
  virtual bool CanChangeOverwriteMode() const { return true; }

 protected:
  SyncFilesController* controller_;
  std::shared_ptr<FolderKey> key_;
  std::shared_ptr<FolderJournal> journal_;
};
