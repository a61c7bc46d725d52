// The jobs that take content of a selective folder off this device while its
// entries stay: one entry's file or folder, one placeholder file into the
// archive, and every downloaded file at once (the files become placeholders
// again through the events their removal causes). Nothing the index does
// not know, and nothing changed on disk since the index saw it, is removed.
#pragma once

#include <memory>
#include <vector>

#include "files/EntryJob.h"
#include "files/SyncFileEntry.h"

class RemovePathJob : public BaseEntryJob {
 public:
  // `from_all_devices`: the removal becomes the folder's state, so the entry
  // is reported removed even when nothing of it is on disk.
  RemovePathJob(SyncFileEntry* entry, bool from_all_devices)
      : BaseEntryJob(entry), from_all_devices_(from_all_devices) {}

  const char* GetName() const override { return "RemovePathJob"; }
  int32_t Setup(SyncFilesController* controller) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

 private:
  // Deletes one known object when it is still the version the index saw;
  // true when it is gone.
  bool RemoveKnown(SyncFilesController* controller, const SyncFileEntry& known);

  bool from_all_devices_;
  std::unique_ptr<SyncFileEntry> copy_;
  // The entry and, for a folder, everything the tree knows below it, parents
  // before children.
  std::vector<std::unique_ptr<SyncFileEntry>> known_;
  bool removed_ = false;
};

class MovePlaceHolderToTrashJob : public BaseEntryJob {
 public:
  explicit MovePlaceHolderToTrashJob(const qstring& path) : path_on_disk_(path) {}

  const char* GetName() const override { return "MovePlaceHolderToTrashJob"; }
  int32_t Setup(SyncFilesController*) override { return kEntryJobPerform; }
  void Perform(SyncFilesController* controller) override;

 private:
  qstring path_on_disk_;
};

class CleanDownloadedFilesJob : public BaseEntryJob {
 public:
  const char* GetName() const override { return "CleanDownloadedFilesJob"; }
  int32_t Setup(SyncFilesController* controller) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

 private:
  std::vector<std::unique_ptr<SyncFileEntry>> files_;
};
