// The archive folder: moving files and folders in under versioned names, the
// records of archived contents, finding a wanted content, and the age scan.
// Listings and moves use the names as they are on disk.
#include "files/SyncTrashFolder.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "files/PlaceholderNames.h"
#include "files/SyncDb.h"
#include "files/SyncFileEntry.h"
#include "foundation/Clock.h"
#include "foundation/bencoding.h"
#include "foundation/paths.h"
#include "foundation/qvlog.h"
#include "foundation/strfmt.h"
#include "runtime/SettingsRecords.h"
#include "transfer/osfile.h"

namespace {

using Lock = ScopedLock<RecursiveMutex>;

// Appends with a single '/' and no other change, so a name from a directory listing is kept
// exactly as it is on disk.
qstring join(const qstring& a, const qstring& b) {
  qstring out = a;
  out += '/';
  out += b;
  return out;
}

// Deleting succeeded or there was nothing to delete.
bool delete_if_present(const qstring& path) { return delete_file(path.c_str()) || errno == ENOENT; }

}  // namespace

// ---------------------------------------------------------------------------
// Records

void SyncTrashFolder::DeletedFile::Serialize(BencEntity& dict) const {
  // A record without a node writes an empty "lpath", which LoadRecord refuses, so such a row is
  // deleted at the next load.
  dict.set_string("lpath", node ? node->GetRelativePath().c_str() : "");
  dict.set_int64("size", size);
  dict.set_int64("mtime", time);
}

SyncTrashFolder::FilesTree::FilesTree(const qstring& archive_path)
    : SyncTree<DeletedFile>(std::make_unique<MemAllocator<128, 32>>()) {
  // The root node is named with the whole archive path; every node below it is one component of a
  // path relative to the archive.
  SetRoot(CreateNode(nullptr, archive_path.data(), archive_path.size()));
  qv_assert_fatal(GetRoot() != nullptr);
}

// Walks one component at a time from the root, so "a/b.txt" visits root, "a", "b.txt". Without
// `create`, the walk stops with null at the first missing level. An empty path yields the root
// itself, which callers treat as no record.
SyncTrashFolder::FilesTree::Node* SyncTrashFolder::FilesTree::Locate(const char* relative_path, bool create) {
  PathSpans spans(relative_path);
  Node* node = GetRoot();
  for (size_t i = 0; node && i < spans.size(); i++) {
    Node* child = FindChild(node, spans[i].bytes, spans[i].length);
    // CreateNode may refuse a name; the null then ends the loop and is returned.
    if (!child && create) child = CreateNode(node, spans[i].bytes, spans[i].length);
    node = child;
  }
  return node;
}

SyncTrashFolder::SyncTrashFolder(const qstring& root) : SyncTrashFolder(root, g_settings.use_synctrash_folder) {}

SyncTrashFolder::SyncTrashFolder(const qstring& root, bool enabled)
    : tree_(path_join(root, ".sync/Archive")),
      root_(root),
      archive_path_(path_join(root, ".sync/Archive")),
      enabled_(enabled) {
  // Runs in the body, after root_, archive_path_ and enabled_ are set, because PrepareFolder reads
  // all three.
  prepared_ = PrepareFolder();
}

SyncTrashFolder::~SyncTrashFolder() = default;

bool SyncTrashFolder::PrepareFolder() {
  // With archiving off the answer is false even when the archive folder already exists.
  if (archive_path_.empty() || !enabled_) return false;
  if (is_directory(archive_path_.c_str())) return true;
  // The archive of older versions had another name: take it over.
  qstring old = path_join(root_, ".SyncTrash");
  // The rename's result is the answer; no new folder is made when the rename fails.
  if (is_directory(old.c_str())) return rename_file(old.c_str(), archive_path_.c_str());
  qstring with_slash = archive_path_;
  with_slash += '/';
  return create_directory(with_slash.c_str());
}

// The record was placement-constructed in the tree's pool, so it is destroyed by hand and its
// memory is returned to that pool. Clearing the node's pointer first keeps the node from pointing
// at freed memory.
void SyncTrashFolder::ReleaseRecord(DeletedFile* record) {
  if (record->node) record->node->entry = nullptr;
  BaseAllocator* pool = tree_.GetAllocator();
  record->~DeletedFile();
  pool->Free(record);
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::AddRecord(const qstring& relative_path, const Hash& hash, int64_t time,
                                                         int64_t size) {
  // The mutex is recursive, so FindRecord and EraseRecord can lock it again below.
  Lock lock(mutex_);
  if (time == -1 || size == -1) return nullptr;
  // One record per path: a second record cannot be attached to a node that already has one.
  if (FindRecord(relative_path)) {
    log_debug(0x2, "Trash: Won't add new entry with path \"%s\" - path is in use", relative_path);
    return nullptr;
  }
  // One record per hash: an earlier record of this content is dropped before records_ gets the new
  // one, so records_[hash] never overwrites a live record.
  EraseRecord(hash);
  FilesTree::Node* node = tree_.Locate(relative_path.c_str(), true);
  // The root stands for an empty relative path and never carries a record.
  if (!node || node == tree_.GetRoot()) return nullptr;
  void* room = tree_.GetAllocator()->Alloc(sizeof(DeletedFile));
  if (!room) return nullptr;
  DeletedFile* record = new (room) DeletedFile;
  record->time = time;
  record->size = size;
  record->node = node;
  // Node and record point at each other; ReleaseRecord undoes the node's side.
  node->entry = record;
  // A new record keeps `changed` at its default of true, so SaveChangedRecords writes it.
  records_[hash] = record;
  return record;
}

void SyncTrashFolder::EraseRecord(const Hash& hash) {
  Lock lock(mutex_);
  auto it = records_.find(hash);
  if (it == records_.end()) return;
  DeletedFile* record = it->second;
  // The map entry goes first; afterwards the record memory is freed and must not be reached
  // through records_.
  records_.erase(it);
  FilesTree::Node* node = record->node;
  ReleaseRecord(record);
  // A node with children keeps them: their records are still listed by hash.
  if (node && node->children.size() == 0) tree_.RemoveNode(node);
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::FindRecord(const qstring& relative_path) {
  Lock lock(mutex_);
  FilesTree::Node* node = tree_.Locate(relative_path.c_str(), false);
  // Intermediate folder nodes have no entry, so a path that names only a folder also gives null.
  return node && node != tree_.GetRoot() ? node->entry : nullptr;
}

bool SyncTrashFolder::RelativeToArchive(const qstring& path, qstring* relative) const {
  size_t n = archive_path_.size();
  // The path must be longer than the archive path and continue with '/'. With the archive at
  // "/r/.sync/Archive", "/r/.sync/Archive/a.txt" gives "a.txt". Both "/r/.sync/Archive" itself and
  // "/r/.sync/Archive2/x" are refused.
  if (path.size() <= n + 1 || path.compare(0, n, archive_path_) != 0 || path[n] != '/') {
    qv_assert(!"path outside the archive");
    return false;
  }
  *relative = qstring(path.c_str() + n + 1);
  return true;
}

bool SyncTrashFolder::IsRecordIntact(const DeletedFile& record, const qstring& path) {
  qstring full = path.empty() ? record.node->GetPath() : path;
  struct stat st;
  // lstat is used, so a link is judged by itself and not by its target. errno is captured at once
  // for the log below.
  int err = lstat_path(full.c_str(), &st) == 0 ? 0 : errno;
  // Times are compared in whole seconds. A missing file, or any change of time or size, makes the
  // record stale.
  if (err == 0 && st.st_mtime == record.time && st.st_size == record.size) return true;
  log_debug(0x2, "Trash: file \"%s\" was modified or is locked, time: %d - %d, size: %Lu - %Lu, err = %d", full,
            static_cast<int32_t>(err ? 0 : st.st_mtime), static_cast<int32_t>(record.time),
            static_cast<uint64_t>(err ? 0 : st.st_size), static_cast<uint64_t>(record.size), err);
  return false;
}

qstring SyncTrashFolder::FindRequestedFile(const Hash& hash) {
  Lock lock(mutex_);
  auto it = records_.find(hash);
  if (it == records_.end()) return qstring();
  qstring path = it->second->node->GetPath();
  // A stale record is not removed here; it stays until the next Scan drops it.
  if (IsRecordIntact(*it->second, path)) {
    log_debug(0x2, "Trash: requested file was found as \"%s\"", path);
    return path;
  }
  log_debug(0x2, "Trash: requested file was found as \"%s\", but was modified", path);
  return qstring();
}

// ---------------------------------------------------------------------------
// Moving into the archive

bool SyncTrashFolder::IsNameFree(const qstring& path) {
  {
    // The lock covers only the record look-up; the disk check below runs unlocked.
    Lock lock(mutex_);
    qstring relative;
    if (!RelativeToArchive(path, &relative)) return false;
    // A name that still has a record counts as taken even if its file is gone.
    if (FindRecord(relative)) return false;
  }
  return is_missing_path(path.c_str());
}

// "dir/report.pdf" is tried first as is, then as "dir/report.1.pdf", "dir/report.2.pdf" and so on.
// A name without an extension goes "notes", "notes.1", "notes.2".
qstring SyncTrashFolder::MakeVersionedName(const qstring& path) {
  if (IsNameFree(path)) return path;
  const char* extension = get_file_extension(path.c_str());
  // The extension pointer starts after the dot, so `extension - 1` is the dot itself and the base
  // stops just before it.
  qstring base = extension ? qstring(path.c_str(), static_cast<size_t>(extension - 1 - path.c_str())) : path;
  for (uint32_t n = 1;; n++) {
    qstring candidate = extension ? string_fmt("%s.%u.%s", base, n, extension) : string_fmt("%s.%u", base, n);
    if (IsNameFree(candidate)) return candidate;
  }
}

bool SyncTrashFolder::EnsureArchiveFolders(const qstring& relative_path) {
  PathSpans spans(relative_path.c_str());
  qstring path = archive_path_;
  // Only the components before the last are folders. For "a/b/c.txt", archive/a and archive/a/b
  // are made; the file name itself is left to the caller.
  for (size_t i = 0; i + 1 < spans.size(); i++) {
    path += '/';
    path.append(spans[i].bytes, spans[i].length);
    // Whatever stands where a folder is needed is moved aside, a link too,
    // so nothing is ever moved through a link into another place.
    struct stat st;
    if (lstat_path(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      qstring aside = MakeVersionedName(path);
      if (!rename_file(path.c_str(), aside.c_str())) return false;
    }
    // Also called when the folder already exists. After the move aside above, the name is free for
    // the new folder.
    create_directory(path.c_str());
  }
  return true;
}

qstring SyncTrashFolder::MoveFileToTrash(const qstring& relative_path, int64_t* time) {
  qstring source = path_join(root_, relative_path);
  qstring destination = path_join(archive_path_, relative_path);
  EnsureArchiveFolders(relative_path);
  // The versioned name is chosen after the folders exist, so the name check sees the real folder
  // contents.
  qstring target = MakeVersionedName(destination);
  // On failure the source file stays where it was and the caller gets an empty path.
  if (!rename_file(source.c_str(), target.c_str())) {
    log_info(0x2, "Failed to move file %s to trash. Error: %d", source, errno);
    return qstring();
  }
  int64_t now = seconds_clock();
  if (time) *time = now;
  // The archive ages files by their modification time: it starts now.
  if (!set_file_time(target.c_str(), now)) {
    // Where times cannot be set, rewriting the first bytes gives the file a
    // fresh modification time of the system's choosing.
    int fd = open_file(target.c_str(), OPEN_EXISTING, FA_NORMAL);
    if (fd >= 0) {
      uint8_t head[4];
      int64_t size = get_fd_size(fd);
      // The number of bytes rewritten is at most 4: a 2-byte file gives 2, a 100-byte file gives
      // 4, and an empty file or an unknown size gives 0 (nothing is written).
      size_t n = size <= 0 ? 0 : size < 4 ? static_cast<size_t>(size) : sizeof head;
      // The same bytes are written back, so the content is unchanged; only the write itself
      // updates the modification time.
      if (n && read_at(fd, head, n, 0) == 0) write_at(fd, head, n, 0);
      close_fd(&fd);
    }
    // Here the time reported is the one the file system gave, which is what IsRecordIntact will
    // later compare.
    if (time) *time = get_modification_time(target.c_str());
  }
  return target;
}

bool SyncTrashFolder::ArchiveReplacedFile(const qstring& relative_path, const Hash& hash, int64_t size) {
  qstring full = path_join(root_, relative_path);
  // With archiving off the file is deleted, and the deletion's result is the answer.
  if (!(PrepareFolder() && enabled_)) return delete_file(full.c_str());
  // Anything that is not a regular file (missing, a folder and so on) is left alone and gives
  // false.
  if (!is_regular_file(full.c_str())) return false;
  int64_t time = -1;
  qstring archived = MoveFileToTrash(relative_path, &time);
  static const Hash kZero{};
  // A failed move gives false with the file still in place; an unknown size also gives false, even
  // though the file was moved.
  if (archived.empty() || size == -1 || hash == kZero) return false;
  qstring relative;
  if (RelativeToArchive(archived, &relative)) AddRecord(relative, hash, time, size);
  return true;
}

qstring SyncTrashFolder::RelativeToRoot(const qstring& path) const {
  // With root "/r", "/r/a/b" gives "a/b", while "/rx/a" is returned as it was.
  if (path.size() > root_.size() + 1 && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/')
    return qstring(path.c_str() + root_.size() + 1);
  return path;
}

bool SyncTrashFolder::MovePathToTrash(const qstring& path) {
  if (!IsPlaceholderPath(path.c_str())) qv_assert(!"not a placeholder path");
  // An empty placeholder-named file is just deleted; an already absent file counts as done.
  if (get_path_size(path.c_str()) == 0) return delete_if_present(path);
  // Content at a placeholder's name is the user's and not the folder's: it
  // is kept in the archive, made for it when missing, also where the folder
  // does not archive its own versions.
  bool ready = enabled_ ? PrepareFolder() : !archive_path_.empty();
  if (ready && !enabled_ && !is_directory(archive_path_.c_str())) {
    qstring with_slash = archive_path_;
    with_slash += '/';
    ready = create_directory(with_slash.c_str());
  }
  return ready && !MoveFileToTrash(RelativeToRoot(path), nullptr).empty();
}

void SyncTrashFolder::MoveEntryToTrash(const SyncFileEntry& entry) {
  log_debug(0x2, "Trash: moving entry %s to trash", entry.Describe());
  // A placeholder entry is handled by its placeholder path whatever its type.
  if (entry.HasFlag(SyncFileEntry::kPlaceholder)) {
    MovePathToTrash(entry.GetPlaceholderPath());
    return;
  }
  qstring path = entry.GetPath();
  switch (entry.GetType()) {
    case SyncFileEntry::kFile: {
      // When nothing can be archived, the file and all of its leftovers are deleted instead.
      if (!(PrepareFolder() && enabled_ && is_regular_file(path.c_str()))) {
        DeleteEntryFile(entry);
        return;
      }
      int64_t time = -1;
      qstring archived = MoveFileToTrash(RelativeToRoot(path), &time);
      qstring relative;
      if (!archived.empty() && RelativeToArchive(archived, &relative)) {
        Hash hash;
        // The entry's file hash gives the 20-byte key under which a later download can find this
        // content.
        memcpy(hash.data(), entry.GetFileHash(), hash.size());
        AddRecord(relative, hash, time, static_cast<int64_t>(entry.GetSize()));
      }
      return;
    }
    case SyncFileEntry::kSymlink:
    case SyncFileEntry::kEmpty: delete_file(path.c_str()); return;
    case SyncFileEntry::kStream: delete_file(entry.GetPlaceholderFilePath().c_str()); return;
    default:
      // Folders go through MoveFolderToTrash.
      qv_assert(!"entry type not archived one by one");
      return;
  }
}

qstring SyncTrashFolder::MoveOldEntry(const SyncFileEntry& entry) {
  // Only file entries have an old-version file to keep.
  if (entry.GetType() != SyncFileEntry::kFile) return qstring();
  qstring old = entry.GetOldPath();
  if (!is_regular_file(old.c_str())) return qstring();
  if (!(PrepareFolder() && enabled_)) {
    delete_file(old.c_str());
    return qstring();
  }
  // The old version is archived under the entry's current path, not under the old file's own name.
  qstring relative = RelativeToRoot(entry.GetPath());
  EnsureArchiveFolders(relative);
  qstring target = MakeVersionedName(path_join(archive_path_, relative));
  log_debug(0x2, "Trash: moving old entry \"%s\" to \"%s\"", old, target);
  if (!rename_file(old.c_str(), target.c_str())) {
    log_debug(0x2, "Trash: move failed, error = %d", errno);
    return qstring();
  }
  int64_t now = seconds_clock();
  // The record below uses `now` whether or not setting the time succeeded.
  set_file_time(target.c_str(), now);
  // The old version is known when it is the placeholder version the entry
  // last had on disk.
  const PlaceholderVersionInfo& info = entry.GetPlaceholderInfo();
  qstring archived;
  // A placeholder type of 0 means no placeholder version is known. A matching size is the check
  // that the moved file still holds that version.
  if (info.type != 0 && get_path_size(target.c_str()) == info.size && RelativeToArchive(target, &archived)) {
    Hash hash;
    memcpy(hash.data(), info.hash, hash.size());
    AddRecord(archived, hash, now, info.size);
  }
  return target;
}

bool DeleteEntryFile(const SyncFileEntry& entry) {
  // Leftovers are deleted only once the main file is gone or was never there.
  if (!delete_if_present(entry.GetPath())) return false;
  return DeleteEntryLeftovers(entry);
}

bool DeleteEntryLeftovers(const SyncFileEntry& entry) {
  // The paths are deleted in this order; the first failure stops the loop and leaves the later
  // paths in place.
  for (const qstring& path : {entry.GetPlaceholderPath(), entry.GetOldPath(), entry.GetPartPath(), entry.GetTempPath()})
    if (!delete_if_present(path)) return false;
  return true;
}

bool SyncTrashFolder::MoveFolderToTrash(const qstring& relative_folder, const std::set<qstring>* keep) {
  qstring folder = path_join(root_, relative_folder);
  bool archiving = PrepareFolder() && enabled_;
  // Without archiving and with nothing to keep, the whole tree is deleted in one call.
  if (!archiving && !keep) return delete_tree(folder.c_str());
  std::vector<qstring> names;
  list_directory(names, folder.c_str(), true);
  for (size_t i = names.size(); i-- > 0;) {
    // `keep` holds paths relative to the root, so the lookup uses the relative name and not the
    // bare listing name.
    qstring relative = join(relative_folder, names[i]);
    qstring full = join(folder, names[i]);
    // Subfolders are handled first by recursion. A subfolder that keeps a file stays, so this
    // folder stays too.
    if (is_directory(full.c_str()))
      MoveFolderToTrash(relative, keep);
    else if (keep && keep->count(relative))
      continue;
    else if (archiving)
      MoveFileToTrash(relative, nullptr);
    else
      delete_file(full.c_str());
  }
  // The removal fails while anything is left inside, for example a kept file or a file whose move
  // failed, so the answer is false then.
  return remove_directory(folder.c_str());
}

// ---------------------------------------------------------------------------
// The age scan

bool SyncTrashFolder::ScanFolder(const qstring& folder, const std::set<qstring>* keep, uint32_t* count,
                                 int64_t* bytes) {
  int64_t ttl_days = g_settings.sync_trash_ttl;
  // A lifetime of 0 days turns the age scan off: nothing is deleted and nothing is counted.
  if (ttl_days == 0) return false;
  std::vector<qstring> names;
  int err = list_directory(names, folder.c_str(), true);
  if (err != 0) {
    log_debug(0x2, "Trash: GetFileList failed for folder \"%s\" - error %d", folder, err);
    return false;
  }
  bool emptied = true;
  int64_t now = seconds_clock();
  for (size_t i = names.size(); i-- > 0;) {
    // A stop request answers false, so no caller above removes its folder during shutdown.
    if (stop_) return false;
    qstring child = join(folder, names[i]);
    struct stat st;
    // An entry that cannot be examined is left alone and keeps its folder.
    if (lstat_path(child.c_str(), &st) != 0) {
      emptied = false;
      continue;
    }
    // Here `keep` is matched against the bare name of the entry, not against a relative path.
    if (S_ISREG(st.st_mode) && keep && keep->count(names[i])) {
      (*count)++;
      *bytes += st.st_size;
      emptied = false;
    } else if (S_ISDIR(st.st_mode)) {
      // A subfolder is removed only when its own scan emptied it.
      if (ScanFolder(child, keep, count, bytes)) {
        remove_directory(child.c_str());
        log_debug(0x2, "Trash: removing folder %s from sync trash", child);
      } else {
        emptied = false;
      }
    } else if (now - st.st_mtime > ttl_days * 86400) {
      log_debug(0x2, "Trash:Removing file %s from sync trash", child);
      delete_file(child.c_str());
    } else {
      (*count)++;
      *bytes += st.st_size;
      emptied = false;
    }
  }
  return emptied;
}

bool SyncTrashFolder::Scan(std::vector<Hash>* dropped) {
  if (!is_directory(archive_path_.c_str())) {
    log_debug(0x2, "Trash: scan for folder \"%s\" skipped, trash is missing", archive_path_);
    return false;
  }
  log_debug(0x2, "Trash: scan for folder \"%s\" started, max file age = %d days", archive_path_,
            g_settings.sync_trash_ttl);
  uint32_t count = 0;
  int64_t bytes = 0;
  // The archive folder itself is never removed, because ScanFolder removes only folders below the
  // one it is given.
  ScanFolder(archive_path_, nullptr, &count, &bytes);
  if (stop_) {
    log_debug(0x2, "Trash: scan for folder \"%s\" aborted due to shutdown", archive_path_);
    return false;
  }
  // The disk walk above runs without the lock. The lock is taken only to publish the totals and
  // check the records.
  Lock lock(mutex_);
  file_count_ = count;
  total_size_ = bytes;
  for (auto it = records_.begin(); it != records_.end();) {
    // Records whose files the scan just deleted fail this check and are dropped here as well.
    if (IsRecordIntact(*it->second, qstring())) {
      ++it;
      continue;
    }
    if (dropped) dropped->push_back(it->first);
    // Unlike EraseRecord, this leaves the node in the tree, now without an entry.
    ReleaseRecord(it->second);
    // erase returns the next element, so the loop neither skips nor revisits an entry.
    it = records_.erase(it);
  }
  log_debug(0x2, "Trash: scan for folder \"%s\" finished", archive_path_);
  return true;
}

void SyncTrashFolder::GetStats(uint32_t* count, int64_t* bytes) {
  // These are the totals of the last completed scan, and zero before the first one.
  Lock lock(mutex_);
  *count = file_count_;
  *bytes = total_size_;
}

// ---------------------------------------------------------------------------
// Database rows

bool SyncTrashFolder::LoadRecord(const uint8_t* hash, size_t hash_length, const char* data, size_t length) {
  if (hash_length != 20 || length == 0) return true;  // passed over, not refused
  BencEntity value;
  // Unparsable data, or data that is not a dictionary, gets the row deleted.
  if (!value.parse(data, data + length) || !value.is_dict()) return false;
  qstring relative;
  if (value.find("lpath")) {
    relative = value.get_string("lpath");
  } else if (value.find("path")) {
    qstring path = value.get_string("path");
    qstring prefix = archive_path_;
    prefix += '/';
    size_t marker = path.find("/.sync/Archive/");
    if (path.compare(0, prefix.size(), prefix) == 0)
      relative = qstring(path.c_str() + prefix.size());
    else if (marker != std::string::npos)
      relative = qstring(path.c_str() + marker + strlen("/.sync/Archive/"));
    else
      return false;
  } else {
    return false;
  }
  if (relative.empty()) return false;
  Hash h;
  memcpy(h.data(), hash, 20);
  Lock lock(mutex_);
  // A missing "mtime" or "size" becomes -1, which AddRecord refuses, so the row is deleted.
  DeletedFile* record = AddRecord(relative, h, value.get_int64("mtime", -1), value.get_int64("size", -1));
  if (!record) return false;
  // The record as loaded matches its row, so it is not written back.
  record->changed = false;
  return true;
}

void SyncTrashFolder::LoadRecords(SyncDb& db) {
  Lock lock(mutex_);
  std::vector<Hash> bad;
  for (SyncDb::RowIterator it = db.ForEachDeletedFile(); it != SyncDb::RowIterator::End(); it.Next()) {
    const uint8_t* hash = nullptr;
    const uint8_t* data = nullptr;
    size_t hash_length = 0, length = 0;
    // A row whose columns cannot be read is skipped but not deleted.
    if (!it.GetBlob(0, &hash, &hash_length) || !it.GetBlob(1, &data, &length)) continue;
    // LoadRecord refuses only rows with a 20-byte hash, so copying h.size() bytes below stays
    // inside the blob.
    if (LoadRecord(hash, hash_length, reinterpret_cast<const char*>(data), length)) continue;
    Hash h;
    memcpy(h.data(), hash, h.size());
    bad.push_back(h);
  }
  if (bad.empty()) return;
  // Deletions wait until iteration is over and then run in one transaction.
  db.BeginTransaction();
  for (const Hash& h : bad) db.RemoveDeletedFile(h.data());
  db.CommitTransaction();
}

bool SyncTrashFolder::SaveChangedRecords(SyncDb& db) {
  Lock lock(mutex_);
  std::vector<DeletedFile*> saved;
  bool opened = false, ok = true;
  // The map is ordered by hash, which sets the order in which rows are written.
  for (auto& [hash, record] : records_) {
    if (!record->changed) continue;
    // The transaction is opened at the first changed record. With no changes, none is opened and
    // the answer is true.
    if (!opened && !(opened = db.BeginTransaction())) return false;
    BencEntity dict;
    dict.init_dict();
    record->Serialize(dict);
    // A row that fails to save keeps its record changed, so the next save tries it again.
    if (db.SaveDeletedFile(hash.data(), dict))
      saved.push_back(record);
    else
      ok = false;
  }
  if (!opened) return true;
  // If the commit fails, no record is marked saved, not even the rows that were written.
  if (!db.CommitTransaction()) return false;
  for (DeletedFile* record : saved) record->changed = false;
  return ok;
}
