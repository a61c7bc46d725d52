// The jobs that carry changes made on this device's disk into the tree: the
// check of one path after a file-system event (or a scan walking past it),
// whose fresh snapshot goes to the controller's event processing, the
// new-entry job that hashes a new or changed file or stream on the disk I/O
// thread, in as many passes as it needs, before the strategy takes it into
// the tree, and the listing of a file's alternate streams.
#pragma once

#include <cstdint>
#include <memory>

#include "files/EntryJob.h"
#include "files/SyncFileEntry.h"
#include "transfer/SyncFileInfo.h"

class FolderJournal;
class SyncTorrentCreator;

class CheckFileOnFSEventJob : public BaseEntryJob {
 public:
  // A path's event; `rescan`: the scanner's record of the path is consumed
  // at set-up (a watcher event) rather than when the job ends.
  CheckFileOnFSEventJob(SyncFilesController* controller, const qstring& path, bool rescan);
  // A suspected rename of the entry at `path` to `second_path`.
  CheckFileOnFSEventJob(SyncFilesController* controller, const qstring& path, const qstring& second_path);
  ~CheckFileOnFSEventJob() override;

  const char* GetName() const override { return "CheckFileOnFSEventJob"; }
  uint32_t GetPriority() const override { return 0; }
  // A look at one path runs beside others; a suspected rename looks at two
  // and runs alone.
  Overlap OverlapKind() const override { return second_path_.empty() ? Overlap::kLocalLook : Overlap::kAlone; }
  // The entry's logical path when the path has an entry, else the path
  // relative to the root ("" for the root itself): the form a new-entry
  // job's scope takes.
  const qstring& GetScope() const override { return scope_; }
  int32_t Setup(SyncFilesController* controller) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

 private:
  // A suspected rename's destination that this check does not look at (the
  // check of the source stops early) is handed to the scanner to be looked
  // at on its own; else nothing would ever make it an entry.
  void LookAtDestinationAlone(SyncFilesController* controller);

  SyncFilesController* owner_;
  qstring full_path_;
  qstring second_path_;
  qstring scope_;
  SyncFileInfo first_info_;
  SyncFileInfo second_info_;
  std::unique_ptr<SyncFileEntry> entry_copy_;
  std::unique_ptr<SyncFileEntry> parent_copy_;
  bool parent_changed_ = false;
  bool combined_ = true;
  // A known file or folder's streams are listed with the look at it: an
  // unchanged object then needs no listing job of its own.
  bool list_streams_ = false;
  bool rescan_;
  bool scanner_told_ = false;
};

class NewEntryJob : public BaseEntryJob {
 public:
  NewEntryJob(SyncFilesController* controller, const SyncFileInfo& info, int type, const qstring& full_path);
  ~NewEntryJob() override;

  const char* GetName() const override { return "NewEntryJob"; }
  uint32_t GetPriority() const override { return 0; }
  Overlap OverlapKind() const override { return Overlap::kLocalLook; }
  bool NeedsRetry() override { return again_; }
  int32_t Setup(SyncFilesController* controller) override;
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;
  // The path is looked at again by a new check.
  void OnOutdated(SyncFilesController* controller) override;

  // "%.2f MB/s" of (size >> 20) * 1000 / elapsed ms when more than 1000 ms
  // went by and the size is above 100 MiB; "<unknown>" otherwise.
  static qstring SpeedText(uint64_t size, uint64_t elapsed_ms);

 private:
  // When the folder's access list lets this device write from (its write
  // entry's time) in a managed folder; 0 otherwise. A new version older than
  // that is dated now: the list would not let it stand at its own time.
  static int64_t WriteStart(const FolderKey& key);
  bool StartCreator(SyncFilesController* controller);
  // The streams of the new file or folder, listed while the job is on the
  // disk I/O thread anyway: the entry takes them when it joins the tree,
  // with no listing job of its own after it.
  void ListStreams(SyncFilesController* controller);

  SyncFilesController* owner_;
  SyncFileInfo info_;
  int type_;
  qstring full_path_;
  qstring name_;
  std::shared_ptr<FolderJournal> journal_;
  std::shared_ptr<FolderKey> key_;
  std::unique_ptr<SyncTorrentCreator> creator_;
  PathVector components_;
  // Whether the entry stores the name it has on disk (its sync name, the
  // precomposed form, differs).
  bool has_disk_name_ = false;
  uint64_t start_ms_ = 0;
  bool started_ = false;
  bool created_ = false;
  bool again_ = false;
  // This device may not read the file or list the folder.
  bool unreadable_ = false;
  // Set up when the folder keeps streams and the object may have some.
  bool list_streams_ = false;
  SyncFileInfo streams_;
  bool listed_ = false;
};

// Lists the alternate streams of an entry's object so that the controller
// can make or update their entries and notice the ones that went away.
class ReadStreamsJob : public BaseEntryJob {
 public:
  ReadStreamsJob(SyncFilesController* controller, const qstring& full_path, SyncFileEntry* entry);
  ~ReadStreamsJob() override;

  const char* GetName() const override { return "ReadStreamsJob"; }
  uint32_t GetPriority() const override { return 0; }
  int32_t Setup(SyncFilesController*) override { return kEntryJobPerform; }
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;

 private:
  SyncFilesController* owner_;
  qstring full_path_;
  SyncFileInfo info_;
  bool got_streams_ = false;
};
