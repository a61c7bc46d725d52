// The placeholder logic of a selective folder with placeholders: a file not
// kept on this device is an empty placeholder file named after it with its
// suffix (report.pdf as report.pdf.qvsf). Selecting, cancelling, deleting
// and renaming placeholders is how the user works with such files. This
// part writes nothing itself: it sets entry flags and queues messages and
// remote entry jobs, which do the disk work. The two selective strategies
// hold it beside their read-write or read-only base.
#pragma once

#include <memory>

#include "foundation/templates.h"

class FolderJournal;
class SyncFileEntry;
class SyncFilesController;

class SelectiveStrategyBase {
 public:
  explicit SelectiveStrategyBase(SyncFilesController* controller);

  // Requests of the user or the developer API: each only queues a message.
  // Null answers false.
  bool SelectForDownload(SyncFileEntry* entry);
  void CancelDownload(SyncFileEntry* entry);
  // An existing entry's transfer goes and its placeholder is made.
  void CreatePlaceholder(SyncFileEntry* entry);
  void RemoveFromDevice(SyncFileEntry* entry, bool from_all_devices);
  // A placeholder file resolves to the entry it stands for.
  SyncFileEntry* FindEntryByPath(const qstring& full_path);
  // The selection and placeholder flags a peer's entry takes into the tree.
  void ApplyRemoteSelection(SyncFileEntry* local, SyncFileEntry* remote);
  // True: the removal of a path (a placeholder path when `placeholder_path`)
  // means nothing for the entry.
  bool ShouldSkipRemoval(SyncFileEntry* entry, bool placeholder_path);
  // A real file or folder deleted here becomes placeholders again, nothing
  // more; false when the entry is no such object.
  bool CreatePlaceholderForRemovedEntry(SyncFileEntry* entry);
  // Repairs a placeholder found in the wrong state; answers whether the path
  // is a placeholder path (such a path is never a local change).
  bool CheckPlaceholderOnDisk(const qstring& path, SyncFileEntry* entry);
  // The folder has just become selective.
  void EnterSelectiveMode();

 protected:
  // The entry stands here as its placeholder (false for null).
  static bool IsPlaceholder(const SyncFileEntry* entry);
  // Clears selection and placeholder flags and held pieces of the entry and
  // everything below it, forgets their file ids, flags the entry for a
  // re-check and queues its remote entry job: the job then writes what
  // belongs on disk.
  void Recreate(SyncFileEntry* entry);
  // The same for the entry alone, whose placeholder file is to be written
  // again; what lies below it keeps its state.
  void RecreatePlaceholder(SyncFileEntry* entry);
  // A placeholder file found at `path` where the entry wants none: the
  // entry's job runs again.
  void RepairPlaceholder(const qstring& path, SyncFileEntry* entry);

  SyncFilesController* owner_;
  std::shared_ptr<FolderJournal> log_;
};
