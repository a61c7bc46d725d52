// The check of a path after a file-system event, the new-entry job that
// hashes a local object into an entry, and the listing of a file's streams
// (see LocalChangeJobs.h).
#include "files/LocalChangeJobs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/FolderAccessList.h"
#include "crypto/FolderKey.h"
#include "files/FilesControllerStrategy.h"
#include "files/FolderJournal.h"
#include "files/PlaceholderNames.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncFolderScanner.h"
#include "files/SyncNode.h"
#include "files/SyncTorrentCreator.h"
#include "foundation/Clock.h"
#include "foundation/FileUtil.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "platform/Unicode.h"
#include "transfer/RootedHandle.h"
#include "transfer/StreamAttributes.h"
#include "transfer/osfile.h"

namespace {

// A check's scope: the entry's logical path when the path has an entry,
// else the path relative to the root; the root, or a path not below it, is
// the whole folder ("").
qstring check_scope(SyncFilesController* controller, const qstring& full_path) {
  const qstring& root = controller->GetRootPath();
  if (full_path.size() <= root.size() + 1 || !is_subpath(root.c_str(), full_path.c_str())) return qstring();
  qstring relative = controller->MakeRelativePath(full_path);
  SyncFileEntry* entry = controller->FindEntry(relative);
  return entry ? entry->GetLogicalPath() : relative;
}

}  // namespace

// ---------------------------------------------------------------------------
// CheckFileOnFSEventJob

CheckFileOnFSEventJob::CheckFileOnFSEventJob(SyncFilesController* controller, const qstring& path, bool rescan)
    : owner_(controller), full_path_(path), scope_(check_scope(controller, path)), rescan_(rescan) {
  owner_->BeginScanJob();
}

CheckFileOnFSEventJob::CheckFileOnFSEventJob(SyncFilesController* controller, const qstring& path,
                                             const qstring& second_path)
    : owner_(controller), full_path_(path), second_path_(second_path), rescan_(false) {
  owner_->BeginScanJob();
}

CheckFileOnFSEventJob::~CheckFileOnFSEventJob() {
  if (!controller_) return;
  if (!scanner_told_)
    if (SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance()) scanner->SetPendingRescan(full_path_);
  controller_->EndScanJob();
}

int32_t CheckFileOnFSEventJob::Setup(SyncFilesController* c) {
  if (rescan_) {
    if (SyncFolderScanner* scanner = SyncFolderScanner::ExistingInstance()) scanner->SetPendingRescan(full_path_);
    scanner_told_ = true;
  }
  if (full_path_.size() <= c->GetRootPath().size() || c->IsPathFiltered(full_path_)) {
    LookAtDestinationAlone(c);
    return kEntryJobSkip;
  }
  FilesControllerStrategy* strategy = c->GetStrategy().get();
  if (!strategy) return kEntryJobSkip;
  SyncFileEntry* entry = strategy->FindEntryByPath(full_path_);
  if (entry && strategy->IsSelective() && !entry->HasFlag(SyncFileEntry::kPlaceholder) &&
      IsPlaceholderPath(full_path_.c_str())) {
    c->Journal("got fs event for path \"%s\", but entry is not a placeholder anymore, skip.", full_path_.c_str());
    LookAtDestinationAlone(c);
    return kEntryJobSkip;
  }
  qstring relative = c->MakeRelativePath(full_path_);
  SyncNode* parent = FindNodeByPathOnDisk(*c->GetTree(), PathVector(relative).parent());
  if (parent && parent->entry) parent_copy_ = std::make_unique<SyncFileEntry>(*parent->entry);
  if (entry) {
    entry_copy_ = std::make_unique<SyncFileEntry>(*entry);
    list_streams_ = second_path_.empty() && c->StreamsSupported() &&
                    (entry->GetType() == SyncFileEntry::kFile || entry->GetType() == SyncFileEntry::kFolder);
    return kEntryJobPerform;
  }
  if (parent) {
    const char* name = get_file_name(full_path_.c_str());
    if (SyncNode* child = c->GetTree()->FindChild(parent, name, strlen(name))) {
      if (child->entry && child->entry->IsDownloaded()) {
        c->Journal("Won't process entry with path \"%s\" - it conflicts with existing entry \"%s\"", full_path_.c_str(),
                   child->entry->GetPath().c_str());
        return kEntryJobSkip;
      }
    }
    return kEntryJobPerform;
  }
  c->Journal("got fs event for path \"%s\", but its parent is unknown. repost fs event for parent", full_path_.c_str());
  c->RescanPath(PathVector(full_path_).parent());
  LookAtDestinationAlone(c);
  return kEntryJobSkip;
}

void CheckFileOnFSEventJob::LookAtDestinationAlone(SyncFilesController* c) {
  if (!second_path_.empty()) c->RescanPath(second_path_);
}

void CheckFileOnFSEventJob::Perform(SyncFilesController* c) {
  c->GetIdFile().IsValid(false);
  if (c->GetErrorCode() != 0) return;
  // The folder that holds the path, when it was just looked up as one: the
  // path's case check takes its answer from that look.
  SyncFileInfo parent_info;
  bool parent_looked_up = false;
  if (parent_copy_ && parent_copy_->GetState() != SyncFileEntry::kInvalid) {
    parent_info = SyncFileInfo(parent_copy_->GetLocalPath().c_str());
    if (parent_copy_->IsModifiedOnDisk(parent_info)) {
      const uint16_t skip = SyncFileEntry::kInvalidated | SyncFileEntry::kIgnored | SyncFileEntry::kFsError;
      if (!parent_copy_->HasFlag(skip)) {
        c->Journal(
            "got fs event for path \"%s\", but its parent has been changed (%s != %s). repost fs event "
            "for parent",
            full_path_.c_str(), PlaceholderVersionInfo::FromFileInfo(parent_info).ToString().c_str(),
            PlaceholderVersionInfo::FromEntry(*parent_copy_).ToString().c_str());
        parent_changed_ = true;
      }
      return;
    }
    parent_looked_up = parent_info.IsFolder() && parent_info.path.size() < full_path_.size() &&
                       full_path_[parent_info.path.size()] == '/' &&
                       memcmp(full_path_.data(), parent_info.path.data(), parent_info.path.size()) == 0 &&
                       strchr(full_path_.c_str() + parent_info.path.size() + 1, '/') == nullptr;
  }
  first_info_ = SyncFileInfo();
  first_info_.path = full_path_;
  if (parent_looked_up)
    first_info_.Load(parent_info.status);
  else
    first_info_.Load();
  // Only an object reached from the root through folders is listed; a
  // listing that fails leaves the look as it is (a listing job follows).
  if (list_streams_ && first_info_.error == 0 && (first_info_.IsFile() || first_info_.IsFolder()) &&
      check_below_root(c->GetRootPath(), full_path_) == 0)
    first_info_.ReadStreams();
  if (!first_info_.Exists() && entry_copy_ && entry_copy_->GetFileId().IsValid()) {
    if (!second_path_.empty()) {
      second_info_ = SyncFileInfo(second_path_.c_str());
    } else {
      // Where the file went, by its identity (this system offers no such
      // look-up: moves are paired by the watcher instead).
      qstring found = path_from_file_id(entry_copy_->GetFileId());
      if (!found.empty() && found != full_path_) {
        second_info_ = SyncFileInfo(found.c_str());
      }
    }
  }
  if (!second_path_.empty() && second_info_.path.empty()) {
    second_info_ = SyncFileInfo(second_path_.c_str());
    combined_ = false;
  }
}

void CheckFileOnFSEventJob::Complete(SyncFilesController* c) {
  if (c->GetErrorCode() != 0) return;
  FileId first = first_info_.error == 0 ? first_info_.GetFileId() : FileId();
  FileId second = second_info_.error == 0 && !second_info_.path.empty() ? second_info_.GetFileId() : FileId();
  if (first.IsValid() && first == second)
    c->Journal("Detected file_id collision: \"%s\" and \"%s\" both have file_id = %s", first_info_.path.c_str(),
               second_info_.path.c_str(), first.ToString().c_str());
  if (parent_changed_) {
    c->RescanPath(parent_copy_->GetLocalPath());
    LookAtDestinationAlone(c);
    return;
  }
  // The look stopped at a parent it leaves alone (ignored, in error).
  if (first_info_.path.empty()) LookAtDestinationAlone(c);
  SyncFileInfo none;
  if (combined_) {
    if (!first_info_.path.empty()) c->ProcessFsEvent(first_info_, second_info_, true);
    return;
  }
  if (!first_info_.path.empty()) c->ProcessFsEvent(first_info_, none, false);
  if (!second_info_.path.empty()) c->ProcessFsEvent(second_info_, none, false);
}

// ---------------------------------------------------------------------------
// NewEntryJob

NewEntryJob::NewEntryJob(SyncFilesController* controller, const SyncFileInfo& info, int type, const qstring& full_path)
    : BaseEntryJob(controller, full_path),
      owner_(controller),
      info_(info),
      type_(type),
      full_path_(full_path),
      journal_(controller->GetJournal()),
      key_(controller->GetKey()) {
  owner_->BeginScanJob();
}

NewEntryJob::~NewEntryJob() {
  creator_.reset();
  if (controller_) controller_->EndScanJob();
}

qstring NewEntryJob::SpeedText(uint64_t size, uint64_t elapsed_ms) {
  if (elapsed_ms <= 1000 || size <= 104857600) return qstring("<unknown>");
  return string_fmt("%.2f MB/s", static_cast<double>(size >> 20) * 1000.0 / static_cast<double>(elapsed_ms));
}

int32_t NewEntryJob::Setup(SyncFilesController* c) {
  if (IsPlaceholderPath(full_path_.c_str())) {
    c->Journal("Won't create new entry for placeholder \"%s\"", full_path_.c_str());
    return kEntryJobSkip;
  }
  qstring relative = c->MakeRelativePath(full_path_);
  name_ = qstring(get_file_name(relative.c_str()));
  if (SyncFileEntry* entry = ref_.Get()) {
    components_ = entry->GetPathVector();
  } else {
    PathVector parts(relative);
    if (parts.size() > 1) {
      PathVector parent_parts(parts.parent());
      SyncFileEntry* parent = c->FindEntryByComponents(parent_parts);
      if (!parent) {
        // Checks queue this job only below known folders.
        assert_failed(__FILE__, __LINE__);
        return kEntryJobSkip;
      }
      components_ = parent->GetPathVector();
    }
    // Peers compare names in their precomposed form; the bytes on disk stay
    // the entry's name on disk.
    components_.tokens.push_back(qstring(ToPrecomposedUTF8(name_.c_str()).c_str()));
  }
  components_.absolute = false;
  has_disk_name_ = !components_.empty() && components_.tokens.back() != name_;
  if (type_ == SyncFileEntry::kUnknown) {
    assert_failed(__FILE__, __LINE__);
    return kEntryJobSkip;
  }
  // Files are hashed and folders looked into on the disk I/O thread.
  list_streams_ = c->StreamsSupported() && (type_ == SyncFileEntry::kFile || type_ == SyncFileEntry::kFolder);
  if (type_ == SyncFileEntry::kFile || type_ == SyncFileEntry::kStream || type_ == SyncFileEntry::kFolder)
    return kEntryJobPerform;
  created_ = true;
  return kEntryJobComplete;
}

bool NewEntryJob::StartCreator(SyncFilesController* c) {
  // A stream is judged by the file that holds it (the recorded snapshot is
  // that file's, with its stream listing) and by its own size.
  bool stream = type_ == SyncFileEntry::kStream;
  SyncFileInfo fresh(stream ? info_.path.c_str() : full_path_.c_str());
  PlaceholderVersionInfo recorded = PlaceholderVersionInfo::FromFileInfo(info_);
  PlaceholderVersionInfo now = PlaceholderVersionInfo::FromFileInfo(fresh);
  if (recorded != now) {
    c->Journal("cancelling new entry job for \"%s\" - file has been changed. %s != %s. will repost fs event",
               full_path_.c_str(), recorded.ToString().c_str(), now.ToString().c_str());
    return false;
  }
  int64_t size = 0;
  if (stream) {
    for (const SyncFileInfo::Stream& s : info_.streams)
      if (s.name == name_) size = s.size;
    int64_t current = fresh.error == 0 ? stream_size(fresh.path.c_str(), name_.c_str()) : -1;
    if (current != size) size = 0;
  } else {
    size = info_.GetSize();
  }
  if (size == 0) {
    c->Journal("cancelling new entry job for \"%s\" - stream has been changed or was removed", full_path_.c_str());
    return false;
  }
  // Trying again would fail again until the object's permissions change.
  if (!file_access(fresh.path.c_str(), R_OK)) {
    unreadable_ = true;
    return false;
  }
  creator_ = std::make_unique<SyncTorrentCreator>(full_path_, size, key_, stream);
  // A file's handle would look up the path just looked at for its time.
  if (!(stream ? creator_->Open() : creator_->Open(fresh.GetModificationTime()))) {
    c->Journal("cancelling new entry job for \"%s\" - failed to init tf", full_path_.c_str());
    creator_.reset();
    return false;
  }
  start_ms_ = get_milliseconds();
  started_ = true;
  return true;
}

void NewEntryJob::Perform(SyncFilesController* c) {
  if (type_ == SyncFileEntry::kFolder) {
    // A folder this device may not list would reach peers as an empty one.
    unreadable_ = !file_access(full_path_.c_str(), R_OK | X_OK);
    created_ = !unreadable_;
    if (created_) ListStreams(c);
    return;
  }
  if (!started_) {
    if (c->IsShuttingDown() || !StartCreator(c)) {
      again_ = false;
      started_ = true;
      return;
    }
  }
  if (!creator_ || c->IsShuttingDown()) {
    again_ = false;
    return;
  }
  if (creator_->HashNextPieces()) {
    again_ = true;
    return;
  }
  again_ = false;
  if (!creator_->Finish()) {
    c->Journal("cancelling new entry job for \"%s\" - failed to finish tf", full_path_.c_str());
    return;
  }
  qstring speed = SpeedText(static_cast<uint64_t>(creator_->GetFileSize()), get_milliseconds() - start_ms_);
  c->Journal("tf completed for \"%s\" - avg hash speed: %s", full_path_.c_str(), speed.c_str());
  created_ = true;
  ListStreams(c);
}

void NewEntryJob::ListStreams(SyncFilesController* c) {
  if (!list_streams_) return;
  // Only an object reached from the root through folders is listed.
  if (check_below_root(c->GetRootPath(), full_path_) != 0) return;
  streams_ = SyncFileInfo(full_path_.c_str());
  listed_ = streams_.error == 0 && streams_.ListStreams();
}

int64_t NewEntryJob::WriteStart(const FolderKey& key) {
  if (key.GetKind() != FolderKey::kManaged) return 0;
  const FolderAccessCheck* list = key.GetAccessCheck();
  const AccessListEntry* write = list ? list->FindValidWriteEntryForUser(key.GetUserId()) : nullptr;
  return write ? write->GetTime() : 0;
}

void NewEntryJob::Complete(SyncFilesController* c) {
  c->NoteReadability(full_path_, !unreadable_);
  if (unreadable_) return;
  if (!created_) {
    c->Journal("repost fs event for path \"%s\"  - torrent creation aborted", full_path_.c_str());
    c->RescanPath(full_path_);
    return;
  }
  std::unique_ptr<SyncFileEntry> entry;
  qstring root = c->GetRootPath();
  if (type_ == SyncFileEntry::kFile || type_ == SyncFileEntry::kStream) {
    if (SyncDb* db = c->GetDatabase()) db->StoreMeta(creator_->GetContentHash(), creator_->GetMetadata());
    uint64_t pieces = static_cast<uint64_t>(creator_->GetPieceCount());
    entry = std::make_unique<SyncFileEntry>(*key_, components_, root, creator_->GetContentHash(), pieces,
                                            static_cast<uint64_t>(creator_->GetFileSize()), type_);
    entry->UpdateHavePieces(pieces, nullptr, 0);
  } else {
    entry = std::make_unique<SyncFileEntry>(*key_, components_, root, type_);
  }
  if (entry->GetState() == SyncFileEntry::kInvalid) return;
  if (has_disk_name_) entry->SetNameOnDisk(name_.c_str());
  entry->UpdateFromFileInfo(info_);

  // The entry's time: the file's own, unless that would lose against the
  // folder's version or cannot be trusted.
  int64_t t = info_.GetModificationTime();
  int64_t now = seconds_clock();
  SyncFileEntry* existing = c->GetEntryByPath(components_.join());
  // A download put this version in place, and the process ended before it
  // recorded so: no change of the user's, and no new version to send.
  if (existing && c->AdoptFinishedDownload(existing, *entry)) return;
  int64_t time;
  if (t >= now || !key_->CanWrite() || t < WriteStart(*key_)) {
    time = now;
  } else if (!existing) {
    time = t;
  } else if (c->IsFirstPeriodicScanPending() && c->IsPeriodicScanRunning() && t < existing->GetTime() &&
             !existing->IsOwnedByThisDevice()) {
    c->Journal("Remote version of file \"%s\" is newer than local one found while the first periodic scan",
               existing->GetPath().c_str());
    time = t;
  } else if (t > existing->GetTime()) {
    time = t;
  } else if (t < existing->GetTime()) {
    time = now;
  } else {
    time = existing->IsOwnedByThisDevice() ? t : now;
  }
  entry->SetTime(time);
  c->OnNewFolderCreated(entry.get(), listed_ ? &streams_ : nullptr);
}

void NewEntryJob::OnOutdated(SyncFilesController* c) { c->RescanPath(full_path_); }

// ---------------------------------------------------------------------------
// ReadStreamsJob

ReadStreamsJob::ReadStreamsJob(SyncFilesController* controller, const qstring& full_path, SyncFileEntry* entry)
    : BaseEntryJob(entry), owner_(controller), full_path_(full_path) {
  owner_->BeginScanJob();
}

ReadStreamsJob::~ReadStreamsJob() {
  if (controller_) controller_->EndScanJob();
}

void ReadStreamsJob::Perform(SyncFilesController* c) {
  c->GetIdFile().IsValid(false);
  if (c->GetErrorCode() != 0) return;
  // Only an object reached from the root through folders is listed.
  if (check_below_root(c->GetRootPath(), full_path_) != 0) return;
  info_ = SyncFileInfo(full_path_.c_str());
  if (info_.error == 0) got_streams_ = info_.ListStreams();
}

void ReadStreamsJob::Complete(SyncFilesController* c) {
  if (c->GetErrorCode() != 0 || !got_streams_) return;
  if (SyncFileEntry* entry = ref_.Get()) c->ProcessStream(entry, info_);
}
