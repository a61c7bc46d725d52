// The job that brings the disk in line with one entry of the folder's tree:
// an entry a peer sent in a merge (merged into the tree first), or a local
// entry applied again (an entry flagged with a file-system error, or one a
// strategy asks for). On the disk I/O thread it creates folders, links and
// empty files, makes room for content that a download brings later, archives
// or deletes what a peer removed, writes a placeholder file, or removes a
// deleted alternate stream; it never overwrites an object that changed on
// disk, and every step goes below the folder root without following a link.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "files/EntryJob.h"
#include "files/PlaceholderVersionInfo.h"
#include "foundation/templates.h"
#include "transfer/FileId.h"

class FolderJournal;
class FolderKey;
class RootedFolders;
class RootedPath;
class SyncFileInfo;
class SyncTrashFolder;

class FileEntryJob : public BaseEntryJob {
 public:
  // Streams larger than this are not taken from peers: a stream's value is
  // held in memory whole.
  static constexpr uint64_t kMaxStreamSize = 16ull << 20;

  // `entry` is a tree entry (a local re-run, `source` -1) or a detached
  // entry received from the peer whose availability index is `source`.
  FileEntryJob(SyncFileEntry* entry, int32_t source, SyncFilesController* controller);
  ~FileEntryJob() override;

  const char* GetName() const override { return "FileEntryJob"; }
  uint32_t GetPriority() const override { return 1; }
  // Runs beside remote entry jobs of unrelated paths; the name on disk it
  // chooses is claimed until its entry holds it.
  Overlap OverlapKind() const override { return Overlap::kRemoteEntry; }
  int32_t Setup(SyncFilesController* controller) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

  // Perform in three steps, so that a batch of sibling jobs shares its
  // folders and takes the core lock once for all their names on disk:
  // BeginPerform looks at the path through `folders` (kept open by the
  // caller until FinishPerform returns) and answers whether the job needs a
  // name on disk; ChooseDiskNameLocked chooses it, with the core lock held;
  // FinishPerform does the rest of the disk work.
  bool BeginPerform(RootedFolders* folders);
  void ChooseDiskNameLocked(SyncFilesController* controller);
  void FinishPerform(SyncFilesController* controller);
  const qstring& GetRoot() const { return root_; }

  // Points the job's path and reference at the entry.
  void SetEntry(SyncFileEntry* entry);

  bool IsDone() const { return done_; }
  bool IsCancelled() const { return cancelled_; }

  // A version whose disk work takes an object of ours away is stored before
  // that work. Set-up stores it, unless told to leave that to the caller,
  // which stores those of many jobs at once (StoresFirst, StoredEntry) and
  // completes a job whose version it could not store after NotStored.
  void DeferStore() { defer_store_ = true; }
  bool StoresFirst() const { return takes_away_; }
  SyncFileEntry* StoredEntry() const { return local_; }
  void NotStored(SyncFilesController* controller);

 private:
  // A file found in set-up below a folder that the peer deleted, as it was
  // recorded: only a file still like that is archived.
  struct FolderFile {
    qstring path;
    uint8_t hash[20];
    uint64_t size;
    int64_t time;
  };
  static constexpr int32_t kContinue = -1;

  // The merge of a received entry into the tree: a set-up answer, or
  // kContinue with the work copy now a copy of the tree entry.
  int32_t MergeRemote(SyncFilesController* c);
  // A received version the tree already holds: only the peer's pieces of
  // it are recorded, and the job ends (true).
  bool TakePeerStateOfHeldVersion(SyncFilesController* controller);
  // Its steps, in order. The work copy keeps this device's local-state
  // flags, not the peer's.
  void KeepLocalStateFlags();
  // False (journaled) when the entry's parent is an object that cannot hold
  // it: a file or a link where a folder is needed.
  bool FitsBelowParent(SyncFilesController* c);
  // An ignored or oversized entry is kept in the tree as ignored, and no
  // disk work follows.
  int32_t PlaceIgnored(SyncFilesController* c);
  // `downloaded`: the tree entry's object is on disk.
  void TellListenerOfRemote(SyncFilesController* c, bool downloaded);
  // The work copy takes what the tree entry knows of the object on disk.
  void TakeLocalObjectState(bool downloaded);
  // Whether the work copy is selected for download.
  void ChooseSelection(SyncFilesController* c);
  // The work copy goes into the tree, the peer's pieces into availability.
  int32_t PlaceMerged(SyncFilesController* c);
  void CollectFolderFiles();
  // Disk work by the work copy's kind.
  void PerformEntry(SyncFilesController* c);
  // Notes, before the merge places the received version, whether the tree
  // entry's download is under way and whether the version goes on with it.
  void NoteDownloadUnderWay(SyncFilesController* c);
  // The entry's temporary files before the disk work: kept for a download
  // that goes on, deleted as the download's own when one was under way,
  // otherwise deleted after a file with content at the placeholder's name
  // (the user's) went to the archive. False when one could not be.
  bool ClearEntryLeftovers();
  // A file with content at the entry's placeholder name goes to the
  // archive; false when it could not (it stays, and so does the job's work).
  bool SetAsideContentAtPlaceholderName();
  void PerformCreated(SyncFilesController* c, RootedPath& at, SyncFileInfo& info, const qstring& relative);
  void PerformDeleted(RootedPath& at, SyncFileInfo& info, const qstring& relative);
  void PerformStream();
  void PerformPlaceholder(SyncFilesController* c);
  // A file at the work copy's path with no recorded version (a folder added
  // again over its old files, a copy the user made) that holds the version's
  // content: recorded as the version, so it is kept and never downloaded
  // again under a conflict name. Hashes the file when its size fits.
  bool AdoptIdenticalFile(const SyncFileInfo& info);
  // The object at `info` is none of folder, file, empty file or link (a
  // device, pipe or socket): it is left where it is.
  bool LeaveSpecialObject(const SyncFileInfo& info);
  // Archives the file (archiving off: deletes it); false logged.
  bool ArchiveFile(const qstring& full_path, const qstring& relative);
  bool ArchiveFolder(const qstring& full_path, const qstring& relative, const std::set<qstring>* keep);
  bool RemoveObject(RootedPath& at, int current_type);
  // What failed, told to the listener when the job completes in error: the
  // step in words, then the system's message for `error` or `detail`.
  void Fail(const char* step, int error, const char* detail = nullptr);
  // The object of ours at the path went: the work copy records none.
  void ObjectWent();
  // Time and permissions of the work copy on its object; false (the step
  // failed) logged by the caller.
  bool WriteAttributes(RootedPath& at);
  void MarkFsError(SyncFileEntry* entry);
  // The tree entry no longer waits in error.
  void ClearFsError(SyncFileEntry* entry);
  // The listener hears once that the entry, in error before this run, no
  // longer is.
  void TellRecovered(SyncFileEntry* entry);
  // The received version no longer counts as waiting in the queue.
  void StopWaiting();
  // The work copy's name on disk, chosen under the core lock, and claimed.
  void ChooseDiskName(SyncFilesController* c);
  void ReleaseDiskName();

  SyncFilesController* owner_;
  FileId file_id_;
  SyncFileEntry* local_ = nullptr;
  std::unique_ptr<SyncFileEntry> work_;
  std::shared_ptr<FolderJournal> journal_;
  std::vector<FolderFile> folder_files_;
  // Files below a deleted folder that changed since they were recorded: they
  // stay, and are looked at again once the job is over.
  std::vector<qstring> kept_;
  bool done_ = false;
  bool cancelled_ = false;
  bool make_placeholder_ = false;
  // The tree entry was being downloaded: the files at its placeholder's name
  // and in ".sync" are the download's own, never the user's.
  bool download_under_way_ = false;
  // The version has that download's content: the download goes on with the
  // pieces recorded here, which the merge keeps.
  bool download_goes_on_ = false;
  Vector<uint8_t> kept_have_;
  uint64_t kept_have_count_ = 0;
  // The tree entry was marked with a file-system error before this run: an
  // earlier run of its version was cut short, perhaps after its disk work.
  bool resumed_ = false;
  // The tree entry waited in error when the job was set up (its disk work
  // failed before, or a strategy asks for it again): once the entry leaves
  // that state, the listener hears of it.
  bool was_in_error_ = false;
  // The disk work takes an object of ours away (a deletion, or a version of
  // another type in its place): the version is stored before it.
  bool takes_away_ = false;
  bool defer_store_ = false;
  // The disk work changed what stands at the path (an object went, or one
  // was made): a run that fails after it keeps the work copy's record.
  bool disk_record_changed_ = false;
  // The failed step of the disk work, with its cause ("" when none failed).
  qstring problem_;
  int32_t source_;
  // A received version's key among the controller's waiting ones; "" once
  // the job has started or for a local re-run.
  qstring waiting_key_;
  // Fixed for the disk work: the folder's root and archive, and what the
  // strategy says.
  qstring root_;
  std::shared_ptr<FolderKey> key_;
  SyncTrashFolder* archive_ = nullptr;
  // The metadata of a file found already holding the version's content,
  // stored with the entry when the job completes.
  Vector<uint8_t> found_metadata_;
  bool creates_unselected_ = true;
  // The full path claimed for the work copy; "" when none is.
  qstring claimed_;
  // Set for the disk work: the folders its steps reach paths through, and
  // whether BeginPerform found an object to leave in place.
  RootedFolders* folders_ = nullptr;
  bool left_special_ = false;
};

// Tests: the disk work asks the hook right before it takes an object away,
// as for a peer's version of another type ("remove" for an empty file or a
// link, "archive" for a file or a folder), before it makes a folder, a link,
// an empty file or a placeholder ("make"), and before it writes the time and
// permissions of one it made ("attributes"), with its path; a non-zero
// answer is taken as the step's error number. Null restores the real steps.
using FileEntryJobStep = int (*)(const char* step, const qstring& path);
void SetFileEntryJobStepForTest(FileEntryJobStep step);
