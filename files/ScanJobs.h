// The jobs that walk many entries at once: the scan of one folder (listed on
// the disk I/O thread, then a few names fed to the event path per job, the
// subfolders the tree knows scanned in turn, and the listing reconciled with
// the tree), the age clean-up of the archive that follows a full scan, and
// the recheck of given users' versions after a managed folder's access list
// changed.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/EntryJob.h"
#include "files/SyncTrashFolder.h"

class FolderJournal;
class SyncDb;

class ScanFolderJob : public BaseEntryJob {
 public:
  ScanFolderJob(SyncFilesController* controller, const qstring& path, const qstring& scan_root,
                std::shared_ptr<FolderJournal> journal);
  // The next step of a listed folder: takes over the names, the subfolders
  // and both cursors.
  ScanFolderJob(SyncFilesController* controller, ScanFolderJob& previous);
  ~ScanFolderJob() override;

  const char* GetName() const override { return "ScanFolderJob"; }
  uint32_t GetPriority() const override { return 0; }
  int32_t Setup(SyncFilesController*) override { return listed_ ? kEntryJobComplete : kEntryJobPerform; }
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

 private:
  SyncFilesController* owner_;
  std::shared_ptr<FolderJournal> journal_;
  bool listed_ = false;
  qstring folder_;
  qstring scan_root_;
  std::set<qstring> names_;
  // The name cursor: the names after the last one fed are still to come.
  bool fed_any_ = false;
  qstring last_fed_;
  std::vector<qstring> subfolders_;
  size_t subfolder_cursor_ = 0;
};

// Not queued: posted straight to the disk I/O thread after a full scan.
class ScanTrashJob : public DiskIOController::Job {
 public:
  ScanTrashJob(std::shared_ptr<SyncTrashFolder> archive, const qstring& root, std::set<qstring> keep,
               std::shared_ptr<FolderJournal> journal, SyncDb* db);

  const char* GetName() const override { return "ScanTrashJob"; }
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

  const std::vector<SyncTrashFolder::Hash>& GetRemovedHashes() const { return removed_; }

 private:
  qstring streams_path_;
  std::shared_ptr<SyncTrashFolder> archive_;
  std::shared_ptr<FolderJournal> journal_;
  int64_t start_;
  std::set<qstring> keep_;
  std::vector<SyncTrashFolder::Hash> removed_;
  SyncDb* db_;
};

// The versions written by the given users that the folder's access list no
// longer lets stand: their transfers stop, what they have on disk goes to the
// archive, and they leave the tree. Runs alone, so that no other job holds
// an entry it removes.
class RecheckFilesForUsersJob : public BaseEntryJob {
 public:
  explicit RecheckFilesForUsersJob(std::set<std::string> users) : users_(std::move(users)) {}

  const char* GetName() const override { return "RecheckFilesForUsersJob"; }
  uint32_t GetPriority() const override { return 1; }
  int32_t Setup(SyncFilesController* controller) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

 private:
  struct Rejected {
    SyncFileEntryRef ref;
    std::unique_ptr<SyncFileEntry> copy;
  };
  std::set<std::string> users_;
  std::vector<Rejected> rejected_;
};
