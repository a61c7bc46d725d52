// The jobs that put a finished download in place: the downloaded version
// waits under the suffix name, in the part file, in the temporary file, or in
// the file itself, and the job for its download type makes it the file under
// its own name. None of them ever leaves the file's path empty or holding a
// half-written file: a new version is swapped in whole, a patch is made on a
// copy, and every failure puts back what was there. A file another program
// holds locked, or one changed since the download began, is left alone.
// Every disk step goes below the folder root without following a link.
#pragma once

#include <cstdint>
#include <memory>

#include "files/EntryJob.h"
#include "transfer/SyncFileInfo.h"

class FolderJournal;
class RootedFolders;
class SyncFilesController;
class SyncTrashFolder;
class TorrentFile;

class PostDownloadJob : public BaseEntryJob {
 public:
  PostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller);
  // Gives the transfer back (it may delete itself now).
  ~PostDownloadJob() override;

  // The finished transfer; the job holds it (one pending job on its storage)
  // until it is destroyed.
  void SetTorrent(TorrentFile* transfer);

  uint32_t GetPriority() const override { return 2; }
  // Its work is its own file's: the download in place of the file.
  Overlap OverlapKind() const override { return Overlap::kTransferWork; }
  // The transfer is over: nothing else writes these files.
  bool OnFileWorker() const override { return true; }
  int32_t Setup(SyncFilesController* controller) override;
  // The step every job ends with once the new version is in place: the file
  // info of the final path is taken and a placeholder file removed.
  void Perform(SyncFilesController* controller) override;
  // File id and the controller's completion of the download; a job stopped
  // by a disk step tells the folder why first.
  void Complete(SyncFilesController* controller) override;

  bool IsApplied() const { return applied_; }
  // The error number of the disk step that stopped the job (0: none did; a
  // file changed meanwhile or gone is no disk failure).
  int GetError() const { return error_; }
  const SyncFileInfo& GetFileInfo() const { return info_; }
  // The file info was taken after the job, with the streams where kept.
  bool HasLooked() const { return looked_; }
  const SyncFileEntry* GetEntryCopy() const { return copy_.get(); }

 protected:
  // A nested job with the disk state of `outer` (its copy, root, journal and
  // settings), run at once on the same thread.
  explicit PostDownloadJob(const PostDownloadJob& outer);

  // The holding folders of the job's paths, each reached from the root once
  // and kept open while the job lives: its steps act on names in them.
  RootedFolders& Folders() const;
  // The object at `path`, never following a link.
  SyncFileInfo Look(const qstring& path) const;
  // A file of at most "max_file_size_for_versioning" MiB keeps its previous
  // version.
  bool IsSmall(uint64_t size) const { return size <= versioning_limit_; }
  // Time and permissions of the entry on the file at `path`; 0 or the error.
  int WriteAttributes(const qstring& path) const;
  // Whether the file at `path` may be locked (no other program holds it):
  // 0, or why not.
  int LockError(const qstring& path) const;
  // Each disk step: 0 or the error number (also an injected one).
  int Rename(const qstring& from, const qstring& to) const;
  int Exchange(const qstring& a, const qstring& b) const;
  int Replace(const qstring& from, const qstring& to) const;
  int Link(const qstring& from, const qstring& to) const;
  int Delete(const qstring& path) const;
  // A descriptor or -1 with errno.
  int Open(const qstring& path, int mode) const;
  // Cuts the file at `path` (now `from` bytes) to `to` bytes; 0, or the
  // error (the journal told) when it cannot be opened or cut.
  int Truncate(const qstring& path, uint64_t from, uint64_t to) const;
  // A new file `to` with the data of `from` (and its streams with
  // `with_streams`); a failure leaves no `to` behind.
  int Copy(const qstring& from, const qstring& to, bool with_streams) const;
  // Puts the complete file at `incoming` under the final path. With a
  // previous version there (`previous`), the two are swapped in one step and
  // the previous one goes to the old path (or is deleted with
  // `drop_previous`). Where the file system cannot swap, the previous version
  // gets a second name at the old path and the new one replaces it in one
  // rename; without second names, the previous version is renamed to the old
  // path and renamed back when the new one cannot follow. Every failure
  // leaves the previous version in place. 0 or the failing step's error.
  int SwapIn(const qstring& incoming, bool previous, bool drop_previous) const;
  template <typename... A>
  void Journal(const char* fmt, const A&... args) const;

  qstring root_;
  std::unique_ptr<SyncFileEntry> copy_;
  std::shared_ptr<FolderJournal> journal_;
  SyncTrashFolder* archive_ = nullptr;
  uint64_t versioning_limit_ = 0;
  bool streams_supported_ = false;
  SyncFileInfo info_;
  bool applied_ = false;
  int error_ = 0;
  // `info_` is the file at its path after the job, streams listed.
  bool looked_ = false;

 private:
  mutable std::unique_ptr<RootedFolders> folders_;
  TorrentFile* transfer_ = nullptr;
  SyncFileEntry* entry_ = nullptr;
};

// The download went to the suffix name beside the file: cut it to size, give
// it the entry's attributes, archive the previous version and rename it.
class FixSuffixOnFileJob : public PostDownloadJob {
 public:
  using PostDownloadJob::PostDownloadJob;
  explicit FixSuffixOnFileJob(const PostDownloadJob& outer) : PostDownloadJob(outer) {}
  const char* GetName() const override { return "FixSuffixOnFileJob"; }
  void Perform(SyncFilesController* controller) override;
};

// The new version is the start of the file: cut it to the entry's size,
// keeping a copy of the previous version when the file is small.
class TruncateExistingFileJob : public PostDownloadJob {
 public:
  using PostDownloadJob::PostDownloadJob;
  const char* GetName() const override { return "TruncateExistingFileJob"; }
  void Perform(SyncFilesController* controller) override;
};

// A stream downloaded to its suffix file: into the file's attribute where the
// volume keeps them, else kept as a stream file in ".sync/Streams".
class FixSuffixOnStreamJob : public PostDownloadJob {
 public:
  FixSuffixOnStreamJob(SyncFileEntry* entry, SyncFilesController* controller);
  const char* GetName() const override { return "FixSuffixOnStreamJob"; }
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;
  bool IsStoredAsFile() const { return stored_as_file_; }

 private:
  std::unique_ptr<SyncFileEntry> parent_copy_;
  bool stored_as_file_ = false;
};

// A stream that is kept as a stream file: the suffix file becomes it.
class FixSuffixOnStreamInFileJob : public PostDownloadJob {
 public:
  using PostDownloadJob::PostDownloadJob;
  const char* GetName() const override { return "FixSuffixOnStreamInFileJob"; }
  void Perform(SyncFilesController* controller) override;
  void Complete(SyncFilesController* controller) override;
};

// The whole new version is in the temporary file: it takes the file's
// attributes and streams and is swapped with the file in one step; the
// previous version goes to ".SyncOld" for the archive.
class ApplyNewFileVersionJob : public PostDownloadJob {
 public:
  using PostDownloadJob::PostDownloadJob;
  explicit ApplyNewFileVersionJob(const PostDownloadJob& outer) : PostDownloadJob(outer) {}
  const char* GetName() const override { return "ApplyNewFileVersionJob"; }
  void Perform(SyncFilesController* controller) override;
  // Set by the patch job: the previous version of a file too large to be
  // kept is deleted once swapped out instead of going to the archive.
  void DropPreviousVersion() { drop_previous_ = true; }

 private:
  bool drop_previous_ = false;
};

// Only the changed blocks were downloaded, into the part file: they are
// written onto a copy of the file in the temporary path, which is then
// swapped in as a new version. The file itself is never written to.
class FixPartFileJob : public PostDownloadJob {
 public:
  using PostDownloadJob::PostDownloadJob;
  const char* GetName() const override { return "FixPartFileJob"; }
  void Perform(SyncFilesController* controller) override;
};

// The job for a finished download of `download_type` (TorrentFile's types
// 1 to 4) and the entry's kind; null for type 0 (nothing to do) and for an
// unknown type.
std::unique_ptr<PostDownloadJob> MakePostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller,
                                                     int download_type);

// Tests: every disk step of these jobs asks the hook first; a non-zero answer
// is taken as the step's error number. Steps: "lock", "open", "rename",
// "exchange", "link", "replace", "truncate", "copy", "patch", "delete";
// `path` is the step's
// (first) path. Null restores the real steps.
using PostDownloadFault = int (*)(const char* step, const qstring& path);
void SetPostDownloadFaultForTest(PostDownloadFault fault);
