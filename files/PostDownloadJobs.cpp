// The post-download jobs (see PostDownloadJobs.h): set-up and completion on
// the sync thread, the disk work on the disk I/O thread.
#include "files/PostDownloadJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "files/FolderJournal.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFilesController.h"
#include "files/SyncFolderScanner.h"
#include "files/SyncTrashFolder.h"
#include "foundation/SysEnv.h"
#include "foundation/strfmt.h"
#include "net/network.h"
#include "platform/FileSystem.h"
#include "runtime/SettingsRecords.h"
#include "transfer/PartFile.h"
#include "transfer/RootedHandle.h"
#include "transfer/RootedPath.h"
#include "transfer/SyncHandle.h"
#include "transfer/TorrentFile.h"
#include "transfer/osfile.h"

namespace {

// Atomic so a test can set or clear the hook while the disk I/O thread reads it.
std::atomic<PostDownloadFault> g_fault{nullptr};

// 0 without a hook; otherwise the hook's error number, which each caller below returns as if the
// disk step itself had failed.
int injected(const char* step, const qstring& path) {
  PostDownloadFault fault = g_fault.load();
  return fault ? fault(step, path) : 0;
}

// Example: "a/b/c" gives "a/b"; "c" and "/c" both give the empty text.
qstring parent_of(const qstring& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? qstring() : qstring(path.c_str(), slash);
}

// A part file's answer as an error number: its own codes (a repaired table)
// are a read that went wrong.
int disk_error(int code) { return code > 0 && code < PartFile::kTableRepaired ? code : EIO; }

}  // namespace

void SetPostDownloadFaultForTest(PostDownloadFault fault) { g_fault.store(fault); }

// ---------------------------------------------------------------------------
// The base job

PostDownloadJob::PostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller)
    : BaseEntryJob(entry), journal_(controller->GetJournal()) {}

// The nested job shares the outer job's set-up state and takes its own deep copy of the entry
// snapshot; the transfer and the folders are not taken over, so the copy opens its own folders on
// first use. The outer job must be past Setup, as its copy_ is dereferenced.
PostDownloadJob::PostDownloadJob(const PostDownloadJob& outer)
    : BaseEntryJob(),
      root_(outer.root_),
      copy_(std::make_unique<SyncFileEntry>(*outer.copy_)),
      journal_(outer.journal_),
      archive_(outer.archive_),
      versioning_limit_(outer.versioning_limit_),
      streams_supported_(outer.streams_supported_) {}

// Balances the AddPendingJob of SetTorrent under the network lock, then lets the transfer see
// whether it can now be deleted.
PostDownloadJob::~PostDownloadJob() {
  if (!transfer_) return;
  NetworkLock lock;
  transfer_->storage().ReleasePendingJob();
  transfer_->CheckCanDelete();
}

// Each transfer set here holds one pending job, released when another transfer (or null) replaces
// it or the job is destroyed.
void PostDownloadJob::SetTorrent(TorrentFile* transfer) {
  NetworkLock lock;
  if (transfer_) {
    transfer_->storage().ReleasePendingJob();
    transfer_->CheckCanDelete();
  }
  transfer_ = transfer;
  if (transfer_) transfer_->storage().AddPendingJob();
}

int32_t PostDownloadJob::Setup(SyncFilesController* controller) {
  // The disk work reads only the copies taken here (entry snapshot, root, archive, settings), not
  // the live entry; a vanished entry skips the job.
  entry_ = ref_.Get();
  if (!entry_) return kEntryJobSkip;
  copy_ = std::make_unique<SyncFileEntry>(*entry_);
  root_ = controller->GetRootPath();
  archive_ = controller->GetArchive();
  streams_supported_ = controller->StreamsSupported();
  const int32_t mib = g_settings.max_file_size_for_versioning;
  // Example: a setting of 100 gives 104857600 bytes; zero or a negative setting gives 0.
  versioning_limit_ = mib > 0 ? static_cast<uint64_t>(mib) * 1048576 : 0;
  return kEntryJobPerform;
}

void PostDownloadJob::Perform(SyncFilesController*) {
  // Runs last in each subclass's Perform; nothing is looked at or deleted when the new version was
  // not applied, nor for a stream entry.
  if (!applied_ || copy_->GetType() == SyncFileEntry::kStream) return;
  info_ = Look(copy_->GetPath());
  // The completion takes this look (with the streams, where the folder
  // keeps them) instead of queuing a check of the path.
  if (info_.IsFile()) {
    // Without streams support the plain look is enough; with it, the look counts only when the
    // path is below the root and its streams could be listed, else the completion gets no look.
    if (!streams_supported_) {
      looked_ = true;
    } else if (check_below_root(Folders(), copy_->GetPath()) == 0) {
      // Listing on a copy leaves info_ whole when the listing fails.
      SyncFileInfo listing = info_;
      looked_ = listing.ListStreams();
      if (looked_) info_.streams = std::move(listing.streams);
    }
  }
  const qstring placeholder = copy_->GetPlaceholderPath();
  int e = Delete(placeholder);
  // ENOENT only means there was no placeholder.
  if (e != 0 && e != ENOENT) Journal("failed to delete placeholder for file \"%s\" - %d", copy_->GetPath(), e);
}

void PostDownloadJob::Complete(SyncFilesController* controller) {
  SyncFileEntry* entry = ref_.Get();
  if (!entry) {
    // A newer version took the entry's place meanwhile; the download is of
    // no use to it.
    Journal("post-download work for \"%s\" ended on a changed entry", path_);
    return;
  }
  if (applied_) {
    // The object at the path is a new one, so the entry's former id is dropped before the id from
    // this look is given.
    controller->EraseFileId(entry);
    controller->AssignFileId(entry, info_.GetFileId());
  } else if (error_ != 0) {
    // Told before the completion asks for downloads again: the folder holds
    // the file back and tries it later.
    char text[256];
    strerror_copy(error_, text, sizeof text);
    controller->GetListener()->OnDownloadFailed(entry, string_fmt("%s: %s", GetName(), text).c_str());
  }
  // Called for every surviving entry, applied or not; the look goes along only when looked_ says
  // it is whole.
  controller->PostDownload(entry, applied_, looked_ ? &info_ : nullptr);
}

RootedFolders& PostDownloadJob::Folders() const {
  // Made on first use from the root copied in Setup, then reused by every disk step of this job.
  if (!folders_) folders_ = std::make_unique<RootedFolders>(root_);
  return *folders_;
}

template <typename... A>
void PostDownloadJob::Journal(const char* fmt, const A&... args) const {
  if (journal_) journal_->Write(fmt, args...);
}

SyncFileInfo PostDownloadJob::Look(const qstring& path) const {
  SyncFileInfo info;
  RootedPath(Folders(), path).Load(info);
  return info;
}

int PostDownloadJob::WriteAttributes(const qstring& path) const {
  RootedPath at(Folders(), path);
  if (int e = at.SetTime(copy_->GetMTime())) return e;
  // The owner's execute bit decides: a recorded mode of 0755 gives 0777, 0644 gives 0666; a failed
  // time write returns before the mode is touched.
  int e = at.SetMode((copy_->GetPerm() & 0100) ? 0777 : 0666);
  // Volumes that keep no permissions refuse the change; the file is there.
  return e == EPERM || e == ENOSYS || e == EOPNOTSUPP ? 0 : e;
}

int PostDownloadJob::LockError(const qstring& path) const {
  // The test hook is asked only once the file can be locked.
  if (!CanLockFile(root_, path)) return errno != 0 ? errno : EAGAIN;
  return injected("lock", path);
}

int PostDownloadJob::Rename(const qstring& from, const qstring& to) const {
  if (int e = injected("rename", from)) return e;
  return rename_below_root(Folders(), from, to);
}

int PostDownloadJob::Exchange(const qstring& a, const qstring& b) const {
  if (int e = injected("exchange", a)) return e;
  return exchange_below_root(Folders(), a, b);
}

int PostDownloadJob::Replace(const qstring& from, const qstring& to) const {
  if (int e = injected("replace", from)) return e;
  return replace_below_root(Folders(), from, to);
}

int PostDownloadJob::Link(const qstring& from, const qstring& to) const {
  if (int e = injected("link", from)) return e;
  return link_below_root(Folders(), from, to);
}

int PostDownloadJob::Delete(const qstring& path) const {
  if (int e = injected("delete", path)) return e;
  return delete_below_root(Folders(), path);
}

int PostDownloadJob::Open(const qstring& path, int mode) const {
  // Failure comes back as -1 with errno set, like open, so an injected error goes into errno.
  if (int e = injected("open", path)) {
    errno = e;
    return -1;
  }
  return open_path_below_root(Folders(), path, mode, FA_NORMAL);
}

int PostDownloadJob::Truncate(const qstring& path, uint64_t from, uint64_t to) const {
  // `from` is used only in the journal text; the file is cut (or grown) to `to` bytes.
  int fd = Open(path, OPEN_EXISTING);
  if (fd < 0) {
    int e = errno;
    Journal("failed to open file \"%s\" for truncating - %d", path, e);
    return e;
  }
  int e = injected("truncate", path);
  // An injected error skips ftruncate, but the descriptor is still closed.
  if (e == 0 && ftruncate(fd, static_cast<off_t>(to)) != 0) e = errno;
  close(fd);
  if (e != 0) Journal("failed to truncate \"%s\" from %Lu to %Lu - %d", path, from, to, e);
  return e;
}

int PostDownloadJob::Copy(const qstring& from, const qstring& to, bool with_streams) const {
  int in = Open(from, OPEN_COPY_SOURCE);
  if (in < 0) return errno;
  struct stat st;
  // The source's size and mode come from fstat on its open descriptor.
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    return e;
  }
  int out = Open(to, OPEN_CREATE_NEW);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  int e = injected("copy", from);
  if (e == 0) e = fs_copy_data(in, out, static_cast<uint64_t>(st.st_size));
  // A volume refusing the mode with EPERM does not fail the copy.
  if (e == 0 && fchmod(out, st.st_mode & 0777) != 0 && errno != EPERM) e = errno;
  close(in);
  close(out);
  if (e != 0) {
    // A failed copy removes the destination so no partial file stays at `to`.
    Delete(to);
    return e;
  }
  // The streams go by path: both ends were just reached below the root.
  if (with_streams && check_below_root(Folders(), from) == 0 && check_below_root(Folders(), to) == 0)
    copy_file_streams(from.c_str(), to.c_str());
  return 0;
}

// ---------------------------------------------------------------------------
// Suffix file of a file

void FixSuffixOnFileJob::Perform(SyncFilesController* controller) {
  const qstring final_path = copy_->GetPath();
  const qstring suffix = copy_->GetPlaceholderFilePath();
  const uint64_t size = copy_->GetSize();

  // The downloaded content waits under the placeholder file path; anything but a regular file
  // there ends the job with its error, or ENOENT.
  SyncFileInfo incoming = Look(suffix);
  if (!incoming.IsFile()) {
    error_ = incoming.error ? incoming.error : ENOENT;
    Journal("failed to open file \"%s\" for truncating - %d", suffix, error_);
    return;
  }
  // Example: a 4096-byte suffix file for a 4000-byte entry is cut to 4000; equal sizes skip the
  // truncate.
  if (static_cast<uint64_t>(incoming.GetSize()) != size) {
    error_ = Truncate(suffix, static_cast<uint64_t>(incoming.GetSize()), size);
    if (error_ != 0) return;
  }
  // The suffix file's own streams are not the entry's.
  if (check_below_root(Folders(), suffix) == 0) FileHandle(suffix).DeleteStreams();
  WriteAttributes(suffix);

  const SyncFileInfo current = Look(final_path);
  const bool previous = current.Exists();
  // A file at the final path that differs from the record is the user's: the job stops with no
  // error and nothing applied.
  if (previous && copy_->IsModifiedOnDisk(current)) {
    Journal("found original file while trying to fix suffix on file \"%s\"", final_path);
    return;
  }
  if (previous)
    Journal(
        "moving old version of file \"%s\" to trash while trying to fix suffix of file (looks like file was "
        "found in trash)",
        final_path);
  // Without a previous version the suffix file is simply renamed into place; with one, the
  // previous version is kept rather than dropped.
  int e = SwapIn(suffix, previous, false);
  if (e != 0) {
    Journal("TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %d", suffix, final_path, e);
    error_ = e;
    return;
  }
  // The previous version waits at the old path for the completion, which
  // archives it; only the other leftovers go now.
  for (const qstring& path : {copy_->GetPartPath(), copy_->GetTempPath()}) {
    // The loop stops at the first real failure, leaving the later leftover.
    e = Delete(path);
    if (e != 0 && e != ENOENT) {
      Journal("unable to delete temp files for \"%s\" while trying to fix suffix on file - %d", final_path, e);
      break;
    }
  }
  // With a previous version the old path now holds it; only otherwise is a stale old file there
  // removed.
  if (!previous) {
    e = Delete(copy_->GetOldPath());
    if (e != 0 && e != ENOENT)
      Journal("unable to delete temp files for \"%s\" while trying to fix suffix on file - %d", final_path, e);
  }
  applied_ = true;
  PostDownloadJob::Perform(controller);
}

// ---------------------------------------------------------------------------
// Cutting the file itself

void TruncateExistingFileJob::Perform(SyncFilesController* controller) {
  const qstring final_path = copy_->GetPath();
  const uint64_t size = copy_->GetSize();
  const SyncFileInfo current = Look(final_path);
  if (!current.Exists()) {
    Journal("TruncateExistingFileJob: no original file \"%s\"", final_path);
    return;
  }
  if (copy_->IsModifiedOnDisk(current)) {
    Journal("TruncateExistingFileJob: cancelling for file \"%s\" - changed on disk", final_path);
    return;
  }
  // The cut is made in place, so for sizes IsSmall accepts a copy with streams goes to the old
  // path first; a failed backup stops the job before anything is cut.
  if (IsSmall(size)) {
    Journal("making backup copy of file \"%s\"", final_path);
    if (int e = Copy(final_path, copy_->GetOldPath(), true)) {
      Journal("unable to backup file \"%s\" - %d", final_path, e);
      error_ = e;
      return;
    }
  }
  error_ = Truncate(final_path, static_cast<uint64_t>(current.GetSize()), size);
  if (error_ != 0) return;
  // A failed attribute write is journaled only; the cut file still counts as applied.
  if (int a = WriteAttributes(final_path)) Journal("unable to write attrs to file \"%s\", error: %d", final_path, a);
  applied_ = true;
  PostDownloadJob::Perform(controller);
}

// ---------------------------------------------------------------------------
// The whole new version in the temporary file

int PostDownloadJob::SwapIn(const qstring& incoming, bool previous, bool drop_previous) const {
  // Puts `incoming` at the final path by the first method the volume allows: an exchange, a second
  // name plus a replace, or two renames. Returns 0 or an error; on an error the previous version,
  // if any, is back at the final path unless an undo also failed.
  const qstring final_path = copy_->GetPath();
  const qstring old_path = copy_->GetOldPath();
  if (!previous) {
    // The watcher's report of this move is the daemon's own: the job looks
    // at the file itself once it is in place.
    SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance();
    // The rename is announced before it is made so the watcher's event is recognized whenever it
    // arrives, and withdrawn when the rename fails and no event will come.
    if (scanner) scanner->ExpectOwnRename(incoming, final_path);
    int e = Rename(incoming, final_path);
    if (e != 0 && scanner) scanner->WithdrawOwnRename(incoming);
    return e;
  }

  // An old version left from before belongs in the archive, not in the way.
  if (Look(old_path).Exists() && archive_) archive_->MoveOldEntry(*copy_);
  auto drop = [&](const qstring& path) {
    int d = Delete(path);
    if (d != 0 && d != ENOENT) Journal("unable to delete previous version of \"%s\" - %d", final_path, d);
  };

  int e = Exchange(incoming, final_path);
  if (e == 0) {
    // The new version is in place; the previous one is under `incoming`.
    if (drop_previous) {
      drop(incoming);
      return 0;
    }
    int r = Rename(incoming, old_path);
    if (r == 0) return 0;
    Journal("failed to rename \"%s\" into .SyncOld - %d", final_path, r);
    // Without a place for the previous version the swap is undone.
    int back = Exchange(incoming, final_path);
    if (back != 0)
      Journal("unable to swap \"%s\" back, the previous version stays at \"%s\" - %d", final_path, incoming, back);
    // Example: the old-path rename fails with r, the swap back works, r is returned and the final
    // path holds the previous version again; when the swap back fails too, 0 is returned, as the
    // new version does stand at the final path.
    return back == 0 ? r : 0;
  }
  // Only ENOTSUP tries the other methods; any other exchange error is returned.
  if (e != ENOTSUP) return e;

  // No swap on this file system: the previous version gets a second name at
  // the old path, and the new one replaces the file in one rename.
  e = Link(final_path, old_path);
  if (e == 0) {
    int r = Replace(incoming, final_path);
    if (r != 0) {
      // The previous version never left the final path; only its second name is removed.
      Delete(old_path);
      return r;
    }
    if (drop_previous) drop(old_path);
    return 0;
  }
  // These errors mean the volume gives no second names, which sends the job to plain renames; any
  // other error ends it.
  if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP && e != EMLINK) {
    Journal("failed to rename \"%s\" into .SyncOld - %d", final_path, e);
    return e;
  }
  // Neither swaps nor second names: two renames, the first one undone when
  // the second fails.
  e = Rename(final_path, old_path);
  if (e != 0) {
    Journal("failed to rename \"%s\" into .SyncOld - %d", final_path, e);
    return e;
  }
  e = Rename(incoming, final_path);
  if (e != 0) {
    // The previous version returns to the final path; the error returned is still the rename's.
    int back = Rename(old_path, final_path);
    if (back != 0) Journal("unable to put \"%s\" back from .SyncOld - %d", final_path, back);
    return e;
  }
  if (drop_previous) drop(old_path);
  return 0;
}

void ApplyNewFileVersionJob::Perform(SyncFilesController* controller) {
  const qstring final_path = copy_->GetPath();
  const qstring temp = copy_->GetTempPath();
  // A file that cannot be locked is reported as a failure, so the completion tells the listener.
  if (int e = LockError(final_path)) {
    Journal("[ApplyNewFileVersionJob] can't lock file \"%s\" - %d", final_path, e);
    error_ = e;
    return;
  }
  const SyncFileInfo current = Look(final_path);
  // A file changed by the user while downloading is left alone: no error, nothing applied, the
  // temporary file stays.
  if (copy_->IsModifiedOnDisk(current)) {
    Journal("file \"%s\" changed while downloading, aborting rename .SyncTemp", final_path);
    return;
  }
  // The new version keeps the streams the user's file has.
  if (check_below_root(Folders(), final_path) == 0 && check_below_root(Folders(), temp) == 0)
    copy_file_streams(final_path.c_str(), temp.c_str());
  WriteAttributes(temp);
  // DropPreviousVersion is called by FixPartFileJob for sizes IsSmall rejects; otherwise a
  // previous version is kept at the old path.
  int e = SwapIn(temp, current.Exists(), drop_previous_);
  if (e != 0) {
    Journal("failed to rename \"%s\" from .SyncTemp - %d", final_path, e);
    error_ = e;
    return;
  }
  applied_ = true;
  PostDownloadJob::Perform(controller);
}

// ---------------------------------------------------------------------------
// Changed blocks from the part file

void FixPartFileJob::Perform(SyncFilesController* controller) {
  const qstring final_path = copy_->GetPath();
  const qstring target = copy_->GetTempPath();
  const qstring part_path = copy_->GetPartPath();
  const uint64_t size = copy_->GetSize();
  // Lock and change checks come before the copy; the nested swap repeats both just before it
  // renames.
  if (int e = LockError(final_path)) {
    Journal("[FixPartFileJob] can't lock file \"%s\" - %d", final_path, e);
    error_ = e;
    return;
  }
  const SyncFileInfo current = Look(final_path);
  if (copy_->IsModifiedOnDisk(current)) {
    Journal("file \"%s\" changed while downloading, aborting patch", final_path);
    return;
  }
  // The blocks go onto a copy: the user's file stays whole whatever fails.
  Journal("making backup copy of file %s", final_path);
  if (int e = Copy(final_path, target, false)) {
    Journal("unable to create backup copy of file \"%s\"", final_path);
    error_ = e;
    return;
  }
  Journal("applying patch to file \"%s\"", final_path);
  PartFile part;
  // The part file is bound to the root, its path and the entry's size before it is opened.
  part.Reset(root_, part_path, size);
  int code = injected("patch", part_path);
  if (code == 0) code = part.Open();
  if (code != 0) {
    Journal("unable to open partfile \"%s\" (\"%s\") - %d", target, final_path, code);
    // Part-file codes pass through disk_error so the completion reports an error number.
    error_ = disk_error(code);
    part.Close();
    Delete(target);
    return;
  }
  int fd = Open(target, OPEN_WRITE_JOB);
  if (fd < 0) {
    error_ = errno;
    Journal("unable to open file \"%s\" to apply partfile for \"%s\" - %d", target, final_path, error_);
    part.Close();
    Delete(target);
    return;
  }
  int e = injected("truncate", target);
  // The copy is sized to the new version first: a 5000-byte file for a 4000-byte entry is cut to
  // 4000, a smaller one grown with zeros.
  if (e == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) e = errno;
  if (e != 0) {
    Journal("unable to truncate file \"%s\" to apply partfile for \"%s\" - %d", target, final_path, e);
    error_ = e;
    close(fd);
    part.Close();
    Delete(target);
    return;
  }
  code = injected("patch", target);
  if (code == 0) code = part.CopyTo(fd, size, 0);
  close(fd);
  part.Close();
  if (code != 0) {
    Journal("unable to apply partfile \"%s\" for file \"%s\" - %d", target, final_path, code);
    error_ = disk_error(code);
    // A half-patched copy must never pass for the new version.
    Delete(target);
    return;
  }
  // The part file goes only once its blocks are in the copy; a failed delete is not reported.
  Delete(part_path);
  Journal("patch applied for \"%s\"", final_path);

  // The swap runs here as a nested job; its outcome is copied back so this job's completion
  // reports it.
  ApplyNewFileVersionJob swap(*this);
  // For sizes IsSmall rejects, the previous version is deleted instead of kept at the old path.
  if (!IsSmall(size)) swap.DropPreviousVersion();
  swap.Perform(controller);
  applied_ = swap.IsApplied();
  error_ = swap.GetError();
  info_ = swap.GetFileInfo();
  looked_ = swap.HasLooked();
}

// ---------------------------------------------------------------------------
// Streams

FixSuffixOnStreamJob::FixSuffixOnStreamJob(SyncFileEntry* entry, SyncFilesController* controller)
    : PostDownloadJob(entry, controller) {
  // Without a parent, Perform only removes the suffix file.
  if (SyncFileEntry* parent = entry->GetParent()) parent_copy_ = std::make_unique<SyncFileEntry>(*parent);
}

namespace {

// Makes the folders that hold `path` below `root`; 0 or the error.
int make_holding_folders(const qstring& root, const qstring& path) {
  qstring rel;
  // A path outside the root gives EINVAL; trailing slashes are trimmed from the root, but a lone
  // "/" is kept.
  if (!path_below_root(root, parent_of(path), &rel)) return EINVAL;
  qstring base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  int dir = open_folder_below_root(base.c_str(), rel.c_str(), true);
  if (dir < 0) return errno;
  close(dir);
  return 0;
}

}  // namespace

void FixSuffixOnStreamJob::Perform(SyncFilesController* controller) {
  const qstring suffix = copy_->GetPlaceholderFilePath();
  const qstring stream_path = copy_->GetPath();
  if (!parent_copy_) {
    Journal("stream \"%s\" has no file, removing suffix file", stream_path);
    Delete(suffix);
    return;
  }
  const qstring file_path = parent_copy_->GetPath();
  const SyncFileInfo parent = Look(file_path);
  Journal("applying stream \"%s\" to file \"%s\"", stream_path, file_path);
  // A folder parent is not checked for changes.
  const bool folder = parent_copy_->GetType() == SyncFileEntry::kFolder;
  if (!folder && parent_copy_->IsModifiedOnDisk(parent)) {
    Journal("file \"%s\" changed while downloading stream \"%s\", removing suffix file", file_path, stream_path);
    Delete(suffix);
    return;
  }
  SyncHandlePtr handle = CreateRootedHandle(root_, stream_path, HANDLE_STREAM);
  Journal("CopyFrom: \"%s\" \"%s\"", suffix, handle->GetPath());
  // Short-circuit: CopyFrom runs only with streams support and a suffix file below the root; any
  // failure falls back to a stream file.
  bool copied =
      streams_supported_ && check_below_root(Folders(), suffix) == 0 && handle->CopyFrom(suffix.c_str(), HANDLE_FILE);
  if (!copied) {
    // Kept as a stream file instead. A stream file already there is an
    // earlier value of the stream: the download replaces it.
    const qstring file = copy_->GetStreamFilePath();
    // The result is not checked; a missing folder makes the rename below fail instead.
    make_holding_folders(root_, file);
    if (Look(file).Exists()) Delete(file);
    int e = Rename(suffix, file);
    if (e != 0) {
      Journal("failed to rename file \"%s\" into original %u", file, static_cast<uint32_t>(e));
      error_ = e;
      Delete(suffix);
      return;
    }
    stored_as_file_ = true;
  }
  if (!stored_as_file_) {
    // The stream was written into the parent, whose recorded time and mode are put back unless it
    // is a folder.
    if (!folder) {
      RootedPath at(Folders(), file_path);
      at.SetTime(parent_copy_->GetMTime());
      at.SetMode((parent_copy_->GetPerm() & 0100) ? 0777 : 0666);
    }
    int e = Delete(suffix);
    if (e != 0 && e != ENOENT)
      Journal("failed to delete stream suffix file \"%s\", error = %u", suffix, static_cast<uint32_t>(e));
  }
  applied_ = true;
  PostDownloadJob::Perform(controller);
}

void FixSuffixOnStreamJob::Complete(SyncFilesController* controller) {
  // When applied, the entry learns whether the stream is kept as a file; otherwise
  // UpdateHavePieces runs before the base completion.
  if (SyncFileEntry* entry = ref_.Get()) {
    if (applied_)
      entry->SetStreamInFile(stored_as_file_);
    else
      controller->UpdateHavePieces(entry);
  }
  PostDownloadJob::Complete(controller);
}

// Used for a stream entry already flagged as kept in a file: the suffix file is moved to the
// stream file path, with no attempt to write a real stream.
void FixSuffixOnStreamInFileJob::Perform(SyncFilesController* controller) {
  const qstring suffix = copy_->GetPlaceholderFilePath();
  const qstring file = copy_->GetStreamFilePath();
  Journal("storing stream \"%s\" as file \"%s\"", suffix, file);
  make_holding_folders(root_, file);
  // An earlier value of the stream gives way to the downloaded one.
  if (Look(file).Exists()) Delete(file);
  int e = Rename(suffix, file);
  if (e != 0) {
    Journal("failed to rename file \"%s\" into original - %u", suffix, static_cast<uint32_t>(e));
    error_ = e;
    int d = Delete(suffix);
    if (d != 0 && d != ENOENT)
      Journal("failed to delete stream suffix file \"%s\" - %u", suffix, static_cast<uint32_t>(d));
    return;
  }
  applied_ = true;
  PostDownloadJob::Perform(controller);
}

void FixSuffixOnStreamInFileJob::Complete(SyncFilesController* controller) {
  if (!applied_)
    if (SyncFileEntry* entry = ref_.Get()) controller->UpdateHavePieces(entry);
  PostDownloadJob::Complete(controller);
}

// ---------------------------------------------------------------------------

std::unique_ptr<PostDownloadJob> MakePostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller,
                                                     int download_type) {
  // A suffix download splits by entry kind: a file's suffix, a stream kept in a file, or a stream;
  // an unknown download type gives no job.
  switch (download_type) {
    case TorrentFile::kTypeSuffix:
      if (entry->GetType() != SyncFileEntry::kStream) return std::make_unique<FixSuffixOnFileJob>(entry, controller);
      if (entry->HasFlag(SyncFileEntry::kStreamInFile))
        return std::make_unique<FixSuffixOnStreamInFileJob>(entry, controller);
      return std::make_unique<FixSuffixOnStreamJob>(entry, controller);
    case TorrentFile::kTypePartFile: return std::make_unique<FixPartFileJob>(entry, controller);
    case TorrentFile::kTypeNewFile: return std::make_unique<ApplyNewFileVersionJob>(entry, controller);
    case TorrentFile::kTypeTruncate: return std::make_unique<TruncateExistingFileJob>(entry, controller);
    default: return nullptr;
  }
}
