// Local change handling: which paths are looked at, what a fresh snapshot of
// a path means for its entry (a change, a removal, a rename recognised by
// file id), the file-id map, locked files, moving entries in the tree on a
// rename, and the ignore rules over all entries. Runs on the sync thread
// under the core lock; the snapshots come from jobs on the disk I/O thread.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/FolderKey.h"
#include "files/FilesControllerStrategy.h"
#include "files/LocalChangeJobs.h"
#include "files/PlaceholderNames.h"
#include "files/ScanJobs.h"
#include "files/SyncFileEntry.h"
#include "files/SyncFileEntryTree.h"
#include "files/SyncFilesController.h"
#include "files/SyncNode.h"
#include "files/SyncTreeIterator.h"
#include "foundation/Clock.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "platform/Unicode.h"
#include "transfer/SyncFileInfo.h"

namespace {

// Log category of the file events this file writes.
constexpr uint32_t kLogFiles = 0x2;

// Logs one snapshot under the controller's log id: its path, modification time narrowed to 32
// bits, size, file id and entry type, so `fmt` must take those values in that order after the id.
void log_event(uint16_t log_id, const char* fmt, const SyncFileInfo& info) {
  log_info(kLogFiles, fmt, static_cast<uint32_t>(log_id), info.path.c_str(),
           static_cast<int32_t>(info.GetModificationTime()), static_cast<uint64_t>(info.GetSize()),
           info.GetFileId().ToString().c_str(), info.GetEntryType());
}

}  // namespace

// Returns true when the path, made relative to the root, matches the ignore list; the root itself
// is never filtered. Example: for "<root>/.sync/IgnoreList", when the list matches it, the path is
// filtered and the ignore list is reloaded along the way.
bool SyncFilesController::IsPathFiltered(const qstring& full_path) {
  if (full_path == root_) return false;
  qstring relative = MakeRelativePath(full_path);
  if (!ignore_list_.Matches(relative.c_str())) return false;
  // The lists' own files are filtered, but a change of them is a reload.
  if (relative == ".sync/IgnoreList") ignore_list_.Refresh(true);
  if (relative == ".sync/StreamsList") stream_list_.Refresh(true);
  return true;
}

// Nothing is queued while the folder is in error or for a filtered path; otherwise a
// CheckFileOnFSEventJob reads the path, and its snapshot comes back through ProcessFsEvent.
// Returns whether a job was queued.
bool SyncFilesController::OnFsEvent(const qstring& full_path, bool rename_check) {
  if (GetErrorCode() != 0 || IsPathFiltered(full_path)) return false;
  QueueJob(new CheckFileOnFSEventJob(this, full_path, rename_check));
  return true;
}

// An empty `moved_to` falls back to the single-path overload.
bool SyncFilesController::OnWatchedPathChanged(const qstring& full_path, const qstring& moved_to) {
  if (moved_to.empty()) return OnWatchedPathChanged(full_path);
  if (GetErrorCode() != 0 || IsPathFiltered(full_path)) return false;
  // The watcher saw the object move: the check looks at both places at once.
  QueueJob(new CheckFileOnFSEventJob(this, full_path, moved_to));
  return true;
}

// `p` is the snapshot of the changed path and `q` that of the path it moved to, with an empty path
// when there is none. The order matters: an unchanged object leaves early, a failed snapshot goes
// to OnPathGone, a rename check may repost the source, and anything else goes to
// OnUnknownParentEvent.
void SyncFilesController::ProcessFsEvent(const SyncFileInfo& p, const SyncFileInfo& q, bool rename_check) {
  // An object read without error but of no known type is not indexed.
  if (p.error == 0 && p.GetEntryType() == ENTRY_NONE) {
    log_info(kLogFiles, "FC[%04X]: skip fs event for entry \"%s\" due to unknown file type",
             static_cast<uint32_t>(log_id_), p.path.c_str());
    return;
  }
  // A skipped object that went away is said again if one comes back.
  if (p.error == ENOENT || p.error == ENOTDIR) unreadable_paths_.erase(p.path);
  FilesControllerStrategy* strategy = strategy_.get();
  if (!strategy) return;
  SyncFileEntry* e = strategy->FindEntryByPath(p.path);
  // True when the entry already accounts for what is on disk, so the event ends here.
  if (e && TakeUnchangedObject(e, p)) return;
  log_event(log_id_, "FC[%04X]: fs event for entry \"%s\" t:%d s:%Lu id:%s type:%d", p);
  if (!q.path.empty()) log_event(log_id_, "FC[%04X]: fs event(2) for entry \"%s\" t:%d s:%Lu id:%s type:%d", q);

  // This runs before the error branch, so a path that vanished also clears the entry's fs error
  // and refreshes its locked state.
  if (e) NoteChangedOnDisk(e, p);
  if (p.error != 0) {
    OnPathGone(p, q, e);
    return;
  }
  // Only in a rename check, and only for an object that exists: a file id mapped to another entry
  // means the object came from that entry's path.
  if (rename_check && RepostRenameSource(p, e)) return;
  OnUnknownParentEvent(p, e);
}

// Returns false when CheckFileId sees a change, so the event goes on. Otherwise the event ends: an
// entry that is not downloaded is left as it is, and a downloaded one only takes up its streams,
// plus a rescan when it is a folder whose file id changed.
bool SyncFilesController::TakeUnchangedObject(SyncFileEntry* e, const SyncFileInfo& p) {
  // Read before CheckFileId, which may replace the entry's id with the one on disk.
  FileId stored = e->GetFileId();
  if (CheckFileId(e, p)) return false;
  if (!e->IsDownloaded()) return true;
  // A folder whose file id changed is scanned again, except while the periodic scan runs.
  if (e->GetType() == SyncFileEntry::kFolder && stored != p.GetFileId() && !periodic_scan_running_) {
    Journal("will scan folder \"%s\" with changed file_id", p.path.c_str());
    QueueJob(new ScanFolderJob(this, p.path, p.path, journal_));
  }
  // Attributes change without touching the file's version.
  TakeStreams(e, p);
  return true;
}

// Any event for an entry ends its waiting fs error: the entry is marked dirty, the listener is
// told, and a pending change is counted toward the next batch save. After that, the loaded torrent
// is dropped and the locked state follows the snapshot.
void SyncFilesController::NoteChangedOnDisk(SyncFileEntry* e, const SyncFileInfo& p) {
  if (e->HasFlag(SyncFileEntry::kFsError)) {
    Journal("Resetting fs error flag for entry \"%s\" - it was changed on disk", e->GetPath().c_str());
    e->SetFlag(SyncFileEntry::kFsError, false);
    e->SetFlag(SyncFileEntry::kDirty, true);
    listener_->OnEntryRecovered(e);
    pending_changes_++;
    if (e->GetType() == SyncFileEntry::kFolder && !periodic_scan_running_) {
      Journal("will scan folder \"%s\" with unset fs_error flag", p.path.c_str());
      QueueJob(new ScanFolderJob(this, p.path, p.path, journal_));
    }
  }
  e->RemoveLoadedTorrent();
  UpdateLockedState(e, p);
}

// Errors other than ENOENT and ENOTDIR mean something is there that could not be read, so the
// entry is left as it is.
void SyncFilesController::OnPathGone(const SyncFileInfo& p, const SyncFileInfo& q, SyncFileEntry* e) {
  if (p.error != ENOENT && p.error != ENOTDIR) {
    log_info(kLogFiles, "FC[%04X]: fs event for locked entry \"%s\", skipping", static_cast<uint32_t>(log_id_),
             p.path.c_str());
    return;
  }
  // A move is followed as a rename only when the source entry stood for an object on disk, either
  // downloaded or as a placeholder.
  if (!q.path.empty() && e && q.Exists() && (e->IsDownloaded() || e->HasFlag(SyncFileEntry::kPlaceholder))) {
    OnMovedAway(p, q, e);
    return;
  }
  FilesControllerStrategy* strategy = strategy_.get();
  // The destination exists, but the source has no entry fit to move, so the destination is handled
  // as a new object.
  if (!q.path.empty() && q.Exists()) {
    log_info(kLogFiles,
             "FC[%04X]: looks like entry \"%s\"was renamed to \"%s\", but no such source or was processed already",
             static_cast<uint32_t>(log_id_), p.path.c_str(), q.path.c_str());
    OnUnknownParentEvent(q, strategy->FindEntryByPath(q.path));
    return;
  }
  // Nothing exists at either place, so this is a removal. The freed disk name may then let a
  // sibling kept under a conflict name take its own name back.
  strategy->OnLocalRemove(p.path, e);
  if (e) FixConflictName(e);
}

// A move counts as a rename of `e` only when the destination is readable, inside the root, not
// filtered and unchanged since the entry's known state, and the strategy accepts it. Otherwise the
// source is removed and, where it counts, the destination is indexed as new.
void SyncFilesController::OnMovedAway(const SyncFileInfo& p, const SyncFileInfo& q, SyncFileEntry* e) {
  FilesControllerStrategy* strategy = strategy_.get();
  bool inside = is_subpath(root_.c_str(), q.path.c_str());
  // `w` is the entry already at the destination, if any; its locked state is refreshed from `q`.
  SyncFileEntry* w = nullptr;
  if (inside) {
    w = strategy->FindEntryByPath(q.path);
    if (w) {
      w->RemoveLoadedTorrent();
      UpdateLockedState(w, q);
    }
  }
  // Why the move is not taken as a rename.
  auto say_not_renamed = [&](const char* why) {
    log_info(kLogFiles, "FC[%04X]: looks like entry \"%s\" was renamed to \"%s\", but %s",
             static_cast<uint32_t>(log_id_), p.path.c_str(), q.path.c_str(), why);
  };
  auto remove = [&] {
    strategy->OnLocalRemove(p.path, e);
    FixConflictName(e);
  };
  if (q.error != 0) {
    say_not_renamed("is locked, skipping");
    return;
  }
  if (!inside) {
    say_not_renamed("is outside of shared folder, considering as remove");
    remove();
    return;
  }
  if (IsPathFiltered(q.path)) {
    say_not_renamed("is in ignore list, considering as remove");
    remove();
    return;
  }
  // A placeholder moved anywhere is still the empty file it was.
  bool changed = e->HasFlag(SyncFileEntry::kPlaceholder) && IsPlaceholderPath(p.path.c_str())
                     ? q.GetEntryType() != ENTRY_EMPTY_FILE
                     : e->IsModifiedOnDisk(q);
  // A changed object splits into a removal of the source and a new object at the destination.
  if (changed) {
    say_not_renamed("has been changed since last known state, considering as remove and update");
    remove();
    OnUnknownParentEvent(q, w);
    return;
  }
  if (strategy->AcceptsLocalRename(p.path, q.path, e)) {
    strategy->OnLocalRename(p.path, q.path, e, w);
    FixConflictName(e);
    return;
  }
  say_not_renamed("strategy won't handle it. falling to remove + create");
  remove();
  OnUnknownParentEvent(q, w);
}

// Returns true when the object at `p` carries a file id mapped to another entry. That entry's path
// is then checked again with `p` as its destination, so the rename is seen from its source. A map
// record whose entry no longer holds that id is dropped, and the event goes on.
bool SyncFilesController::RepostRenameSource(const SyncFileInfo& p, SyncFileEntry* e) {
  FileId id = p.GetFileId();
  auto it = file_ids_.find(id);
  if (it == file_ids_.end() || it->second == e) return false;
  SyncFileEntry* m = it->second;
  if (m->GetFileId() != id) {
    log_info(kLogFiles,
             "FC[%04X]: Sanity assertion: entry \"%s\"  has an outdated file_id reference %s in map, "
             "actual value is %s",
             static_cast<uint32_t>(log_id_), m->GetPath().c_str(), id.ToString().c_str(),
             m->GetFileId().ToString().c_str());
    assert_failed(__FILE__, __LINE__);
    file_ids_.erase(it);
    return false;
  }
  log_info(kLogFiles,
           "FC[%04X]: looks like entry \"%s\" was renamed to \"%s\", will repost fs event for src to grab "
           "additional info",
           static_cast<uint32_t>(log_id_), m->GetPath().c_str(), p.path.c_str());
  QueueJob(new CheckFileOnFSEventJob(this, m->GetPath(), p.path));
  return true;
}

// An event whose parent folder has no entry, and is not the root, is not applied; the parent is
// rescanned instead.
void SyncFilesController::OnUnknownParentEvent(const SyncFileInfo& info, SyncFileEntry* entry) {
  qstring parent = PathVector(info.path).parent();
  if (parent != root_ && !strategy_->FindEntryByPath(parent)) {
    Journal("got fs event for path \"%s\", but its parent is unknown. repost fs event for parent", info.path.c_str());
    RescanPath(parent);
    return;
  }
  // The strategy decides whether the snapshot needs a new entry version. If it does not, only a
  // downloaded entry takes up its streams.
  if (strategy_->IsLocalUpdateNeeded(info, entry))
    QueueNewEntryJob(info, info.GetEntryType(), info.path);
  else if (entry && entry->IsDownloaded())
    TakeStreams(entry, info);
}

// Adds a locally found entry through the strategy, with streams going their own way, then takes
// its streams either from the given snapshot or by a queued read. A new folder is scanned, and a
// scan queued during the periodic scan is also noted in new_folder_scans_.
void SyncFilesController::OnNewFolderCreated(SyncFileEntry* entry, const SyncFileInfo* streams) {
  if (!strategy_) return;
  bool stream = entry->GetType() == SyncFileEntry::kStream;
  SyncFileEntry* added = stream ? strategy_->AddLocalStream(entry) : strategy_->AddLocalEntry(entry);
  if (!added) return;
  if (streams && !stream)
    ProcessStream(added, *streams);
  else if (!stream)
    QueueReadStreams(added);
  if (added->GetType() != SyncFileEntry::kFolder) return;
  qstring path = added->GetPath();
  Journal("will scan newly created folder \"%s\"", path.c_str());
  if (periodic_scan_running_) new_folder_scans_.insert(path);
  QueueJob(new ScanFolderJob(this, path, path, journal_));
}

// Returns true when the snapshot differs from the entry's record. Size and time go by
// IsModifiedOnDisk; a new file id matters only for a downloaded entry selected for download.
// Example: a file recorded with id A that now shows id B, with the same size and time, gets B in
// the map, is flagged changed on disk and dirty, and returns true. A folder, or an entry whose
// recorded id was invalid, just takes the new id and returns false.
bool SyncFilesController::CheckFileId(SyncFileEntry* entry, const SyncFileInfo& info) {
  if (entry->IsModifiedOnDisk(info)) return true;
  if (!entry->IsDownloaded() || !entry->IsSelectedForDownload()) return false;
  FileId current = info.GetFileId();
  const FileId stored = entry->GetFileId();
  if (stored == current) return false;
  Journal("entry \"%s\" file_id has been changed. current: %s, expected: %s", entry->GetPath().c_str(),
          current.ToString().c_str(), stored.ToString().c_str());
  // The entry mapped to the new id stood for the object now found here, so its own path is looked
  // at again.
  if (SyncFileEntry* holder = FindFileIdHolder(current)) RescanPath(holder->GetLocalPath());
  EraseFileId(entry);
  AssignFileId(entry, current);
  // Another file now stands at the path with the recorded size and time: it
  // replaced the old one within the same second, or was copied with its
  // time kept. Only its content tells whether it changed.
  if (stored.IsValid() && entry->GetType() == SyncFileEntry::kFile) {
    entry->SetFlag(SyncFileEntry::kChangedOnDisk | SyncFileEntry::kDirty, true);
    return true;
  }
  return false;
}

SyncFileEntry* SyncFilesController::FindFileIdHolder(const FileId& id) const {
  auto it = file_ids_.find(id);
  return it == file_ids_.end() ? nullptr : it->second;
}

// Invalid ids are never keys of the map.
void SyncFilesController::ForgetFileId(const FileId& id) {
  if (id.IsValid()) file_ids_.erase(id);
}

// The map points an id at the entry it was last assigned to. Invalid ids are ignored, and stream
// entries never get one.
void SyncFilesController::AssignFileId(SyncFileEntry* entry, const FileId& id) {
  if (!id.IsValid()) return;
  if (entry->GetType() == SyncFileEntry::kStream) {
    assert_failed(__FILE__, __LINE__);
    return;
  }
  Journal("assign file_id %s to entry with path \"%s\"", id.ToString().c_str(), entry->GetPath().c_str());
  if (entry->GetFileId() != id) entry->SetFileId(id);
  file_ids_[id] = entry;
}

// The map record goes only when present; the entry's id is cleared either way.
void SyncFilesController::EraseFileId(SyncFileEntry* entry) {
  const FileId& id = entry->GetFileId();
  if (id.IsValid()) {
    auto it = file_ids_.find(id);
    if (it != file_ids_.end()) {
      Journal("erase file_id %s assigned to entry with path \"%s\"", id.ToString().c_str(), entry->GetPath().c_str());
      file_ids_.erase(it);
    }
  }
  entry->ClearFileId();
}

// Each unreadable path is logged once, until it reads again or ProcessFsEvent sees it gone.
void SyncFilesController::NoteReadability(const qstring& full_path, bool readable) {
  if (readable) {
    unreadable_paths_.erase(full_path);
    return;
  }
  if (!unreadable_paths_.insert(full_path).second) return;
  log_info(kLogFiles,
           "FC[%04X]: skipping \"%s\": permission denied; it is looked at again when it changes or at the next "
           "scan",
           static_cast<uint32_t>(log_id_), full_path.c_str());
}

// An object is locked when it exists but could not be read. locked_count_ and the listener follow
// only changes of the flag.
void SyncFilesController::UpdateLockedState(SyncFileEntry* entry, const SyncFileInfo& info) {
  bool locked = info.Exists() && info.error != 0;
  if (locked == entry->HasFlag(SyncFileEntry::kLocked)) return;
  entry->SetFlag(SyncFileEntry::kLocked, locked);
  locked_count_ += locked ? 1 : -1;
  listener_->OnEntryLocked(entry, locked);
}

// Moves an entry and its subtree to the destination: each entry present here gets a new version at
// the new path, and its old version is marked deleted. Returns false when the destination's parent
// has no entry, in which case both places are rescanned, or when the source has no entry.
bool SyncFilesController::RenameEntry(const qstring& source_full, const qstring& destination_full) {
  qstring destination = MakeRelativePath(destination_full);
  PathVector dst(destination);
  if (dst.empty()) return false;
  qstring disk_name = dst.tokens.back();
  PathVector parent_components;
  if (dst.size() > 1) {
    // The parent is looked up by its names on disk; its node path prefixes every new path.
    SyncNode* parent = FindNodeByPathOnDisk(*tree_, dst.parent());
    if (!parent || !parent->entry) {
      Journal("unable to find parent entry \"%s\" for rename destination", dst.parent().c_str());
      RescanPath(PathVector(destination_full).parent());
      RescanPath(source_full);
      return false;
    }
    parent_components = MakeNodePathVector(parent);
  }
  SyncFileEntry* old_entry = FindEntry(MakeRelativePath(source_full));
  if (!old_entry) {
    assert_failed(__FILE__, __LINE__);
    return false;
  }
  SyncNode* old_node = old_entry->GetNode();
  size_t old_depth = MakeNodePathVector(old_node).size();
  // Both halves of the rename carry the time it was made, as the file system
  // recorded it (a rename sets the status change time), never later than
  // now. A rename found late, such as one the database lost to a kill and
  // the next start finds again, must not pass for newer than the changes
  // peers made since. No version is stamped older than the one it replaces.
  int64_t renamed_at = seconds_clock();
  SyncFileInfo renamed(destination_full.c_str());
  const int64_t changed_at = renamed.error == 0 ? renamed.GetStatusChangeTime() : 0;
  if (changed_at > 0 && changed_at < renamed_at) renamed_at = changed_at;
  // Where the precomposed sync name differs from the disk name, the top moved entry keeps the disk
  // name as its name on disk.
  qstring sync_name(ToPrecomposedUTF8(disk_name.c_str()).c_str());

  // The subtree first, so that the walk does not meet the nodes it adds.
  std::vector<SyncNode*> nodes;
  for (SyncTreeIterator it(old_node); !it.Done(); it.Next()) nodes.push_back(it.Get());
  for (SyncNode* node : nodes) {
    SyncFileEntry* e = node->entry;
    // Only entries present here move: created, and either downloaded or not selected for download.
    if (!e || !e->IsCreated() || !(e->IsDownloaded() || !e->IsSelectedForDownload())) continue;
    PathVector below = MakeNodePathVector(node);
    PathVector path = parent_components;
    path.absolute = false;
    path.tokens.push_back(sync_name);
    // Example: renaming "a" to "b" at the root gives old_depth 1; node "a/x/y" has below = [a, x,
    // y], so its new path is [b, x, y].
    for (size_t i = old_depth; i < below.size(); i++) path.tokens.push_back(below[i]);
    SyncFileEntry copy(*e);
    copy.SetPath(*key_, path);
    qstring old_logical = e->GetLogicalPath();
    FileId old_id = e->GetFileId();
    // The new version is never older than the moved entry, nor than the entry it replaces at the
    // destination.
    int64_t floor = e->GetTime();
    if (SyncNode* there = tree_->FindNode(path); there && there->entry) {
      floor = std::max(floor, there->entry->GetTime());
      // The moved entry takes the place of one that waited in error there.
      if (there->entry->HasFlag(SyncFileEntry::kFsError)) listener_->OnEntryRecovered(there->entry);
    }
    SyncFileEntry* moved = tree_->AddOrUpdateEntry(copy);
    if (moved) {
      if (node == old_node) {
        moved->ClearNameOnDisk();
        if (sync_name != disk_name) moved->SetNameOnDisk(disk_name.c_str());
      }
      moved->MarkCreated(*key_);
      moved->SetTime(std::max(renamed_at, floor));
      // The file id moves to the new entry, and the map now points there.
      AssignFileId(moved, old_id);
      key_->SignEntry(*moved, true);
      UpdateEncryptedTreeEntry(moved);
      Journal("processing file renaming \"%s\" -> \"%s\"", old_logical.c_str(), moved->GetLogicalPath().c_str());
      SaveEntrySoon(moved);
      listener_->OnLocalEntryRenamed(moved, old_logical.c_str());
    } else {
      Journal("unable to insert entry with path \"%s\", type %s", path.join().c_str(),
              SyncFileEntry::TypeName(e->GetType()));
    }
    EntryModified();
  }
  // Second pass: the old versions that moved get deletions under the same time floor.
  for (DepthFirstIterator it = DepthFirstIterator::Begin(old_node); !it.Done(); it.next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->IsCreated()) continue;
    if (e->IsDownloaded() || !e->IsSelectedForDownload()) {
      const int64_t floor = e->GetTime();
      e->MarkDeleted(*key_);
      e->SetTime(std::max(renamed_at, floor));
      key_->SignEntry(*e, true);
      EntryModified();
      SaveEntrySoon(e);
    } else if (e->HasContent() || (e->HasFlag(SyncFileEntry::kFsError) && !e->HasFlag(SyncFileEntry::kIgnored))) {
      // Wanted here but never made here (not yet downloaded, or waiting in
      // error): nothing of it moved with the rename, and it is no longer
      // wanted at a path that is gone.
      MarkEntryDeleted(e);
    }
  }
  // The old paths are gone from disk, so errors waiting under them end.
  EndFsErrorsBelow(old_node);
  if (old_entry->GetType() == SyncFileEntry::kFolder) {
    Journal("will scan renamed folder \"%s\"", destination_full.c_str());
    QueueJob(new ScanFolderJob(this, destination_full, destination_full, journal_));
  }
  return true;
}

// Clears the fs error of `top` and every entry below it. Each one is marked dirty, saved soon,
// counted as a change and reported to the listener.
void SyncFilesController::EndFsErrorsBelow(SyncNode* top) {
  for (SyncTreeIterator it(top); !it.Done(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (!e || !e->HasFlag(SyncFileEntry::kFsError)) continue;
    Journal("Resetting fs error flag for entry \"%s\" - its path is gone from disk", e->GetPath().c_str());
    e->SetFlag(SyncFileEntry::kFsError, false);
    e->SetFlag(SyncFileEntry::kDirty, true);
    listener_->OnEntryRecovered(e);
    EntryModified();
    SaveEntrySoon(e);
  }
}

// Needs a key that can write. The entry's file id is dropped, and a signed deletion is saved soon.
// Only an entry that was downloaded is reported as removed locally.
void SyncFilesController::MarkEntryDeleted(SyncFileEntry* entry) {
  if (!key_ || !key_->CanWrite()) {
    // Strategies of folders that cannot change files never get here.
    assert_failed(__FILE__, __LINE__);
    return;
  }
  EraseFileId(entry);
  bool was_complete = entry->IsDownloaded();
  entry->MarkDeleted(*key_);
  key_->SignEntry(*entry, true);
  EntryModified();
  SaveEntrySoon(entry);
  if (was_complete) listener_->OnLocalEntryRemoved(entry);
}

// With `node_entry`, the entry already at the path, its ignored flag decides, or else a
// placeholder name. A stream is ignored unless the streams list matches its name, or when its file
// is ignored or has a placeholder name. Example: for stream [dir, file, s], "dir/file" is matched
// against the ignore list and "file" is checked as a placeholder.
bool SyncFilesController::IsEntryIgnored(SyncFileEntry* node_entry, SyncFileEntry* entry) {
  if (node_entry) {
    if (node_entry->HasFlag(SyncFileEntry::kIgnored)) return true;
    return IsPlaceholderPath(entry->GetName().c_str());
  }
  if (entry->GetType() == SyncFileEntry::kStream) {
    if (!stream_list_.Matches(entry->GetName().c_str())) return true;
    PathVector file = entry->GetPathVector();
    if (!file.empty()) file.tokens.pop_back();
    // A stream of the root itself is judged by the streams list alone.
    if (file.empty()) return false;
    if (ignore_list_.Matches(file.join().c_str())) return true;
    return IsPlaceholderPath(file.tokens.back().c_str());
  }
  if (ignore_list_.Matches(entry->GetLogicalPath().c_str())) return true;
  return IsPlaceholderPath(entry->GetName().c_str());
}

// Sets or clears an entry's ignored flag; an entry that becomes ignored
// counts no pieces any more.
void SyncFilesController::SetEntryIgnored(SyncFileEntry* entry, bool ignored) {
  if (ignored && !entry->HasFlag(SyncFileEntry::kIgnored)) {
    entry->SetIgnored(true);
    UpdateHavePieces(entry);
  } else if (!ignored && entry->HasFlag(SyncFileEntry::kIgnored)) {
    entry->SetIgnored(false);
  }
}

// Every non-stream entry is judged again by the ignore list alone, without the placeholder-name
// test; streams keep their flag. Fs errors are then rechecked.
void SyncFilesController::OnIgnoreListUpdated() {
  if (!tree_) return;
  for (auto it = tree_->Begin(); it != tree_->End(); it.Next()) {
    SyncFileEntry* e = it.Get()->entry;
    if (e && e->GetType() != SyncFileEntry::kStream)
      SetEntryIgnored(e, ignore_list_.Matches(e->GetLogicalPath().c_str()));
  }
  Journal("updated ignore list");
  ScheduleFixFsErrors("updated ignore list");
  last_full_scan_time_ = 0;
}
