// The folder's archive, root + "/.sync/Archive": files the system removes or
// replaces are moved there under the same relative path (a versioned name
// when the name is taken), so the user can take an old version back and a
// later download of the same content can be served from there. Each archived
// file with a known content hash has a record (path, size, time); files older
// than "sync_trash_ttl" days are deleted by a periodic scan. With archiving
// off the same operations delete instead.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "files/SyncNodeArray.h"
#include "foundation/Mutex.h"
#include "foundation/templates.h"

class BencEntity;
class SyncDb;
class SyncFileEntry;

class SyncTrashFolder {
 public:
  using Hash = std::array<uint8_t, 20>;

  // One archived file whose content is known.
  struct DeletedFile {
    int64_t time = -1;  // the modification time the archived file was given
    int64_t size = -1;
    SyncNodeBase<DeletedFile>* node = nullptr;
    bool changed = true;  // not yet in the folder database in this form

    // "lpath" (the path relative to the archive), "size" and "mtime".
    void Serialize(BencEntity& dict) const;
  };

  // The records by path: one node per path component below the archive.
  class FilesTree : public SyncTree<DeletedFile> {
   public:
    explicit FilesTree(const qstring& archive_path);
    // The node at the path relative to the archive, created with any missing
    // level when `create`; null when a name is refused.
    Node* Locate(const char* relative_path, bool create);
  };

  // Archiving on or off by the setting "use_synctrash_folder".
  explicit SyncTrashFolder(const qstring& root);
  SyncTrashFolder(const qstring& root, bool enabled);
  ~SyncTrashFolder();
  SyncTrashFolder(const SyncTrashFolder&) = delete;
  SyncTrashFolder& operator=(const SyncTrashFolder&) = delete;

  // Makes sure the archive folder exists (taking over an old ".SyncTrash");
  // false when archiving is off or the folder cannot be made.
  bool PrepareFolder();
  // The answer of the constructor's PrepareFolder.
  bool IsPrepared() const { return prepared_; }

  // Archives (or deletes) what the entry has on disk: a file with a record
  // of its content, a placeholder's file; links, empty files and streams'
  // files are deleted.
  void MoveEntryToTrash(const SyncFileEntry& entry);
  // After a download: archives the entry's old-version file (".SyncOld"),
  // with a record when it still holds the placeholder version's content.
  // The path it was archived at; empty when nothing was (no such file,
  // archiving off, a failed move).
  qstring MoveOldEntry(const SyncFileEntry& entry);
  // Moves one file (relative to the root) into the archive; the archived
  // path, or empty on failure (the file stays). *time receives the time the
  // archived file was given.
  qstring MoveFileToTrash(const qstring& relative_path, int64_t* time);
  // Archives a file about to be replaced, with a record of its content
  // (archiving off: deletes it). True when it was archived or deleted.
  bool ArchiveReplacedFile(const qstring& relative_path, const Hash& hash, int64_t size);
  // Archives a non-empty placeholder file (without a record; also with
  // archiving off), deletes an empty one; true when nothing is left at the
  // path.
  bool MovePathToTrash(const qstring& path);
  // Archives a whole folder file by file and removes it (archiving off:
  // deletes the tree). True when the folder is gone. Files named in `keep`
  // (paths relative to the root) stay, and so do the folders that hold them.
  bool MoveFolderToTrash(const qstring& relative_folder, const std::set<qstring>* keep = nullptr);

  // A record for the file at the path relative to the archive: null when the
  // time or size is unknown (-1) or the path already has one. An earlier
  // record of the same content is dropped (its file stays).
  DeletedFile* AddRecord(const qstring& relative_path, const Hash& hash, int64_t time, int64_t size);
  void EraseRecord(const Hash& hash);
  DeletedFile* FindRecord(const qstring& relative_path);
  // The full path of an intact archived file with this content, or empty.
  qstring FindRequestedFile(const Hash& hash);

  // The age clean-up: deletes archived files older than "sync_trash_ttl"
  // days and drops records whose file changed (their hashes are appended to
  // `dropped` so the caller deletes their rows). False when skipped or
  // stopped.
  bool Scan(std::vector<Hash>* dropped);
  // Age clean-up of one folder, recursively; files named in `keep` stay.
  // Counts and sizes what stays; true when the folder was emptied.
  bool ScanFolder(const qstring& folder, const std::set<qstring>* keep, uint32_t* count, int64_t* bytes);
  void GetStats(uint32_t* count, int64_t* bytes);
  // Ends a running scan at its next archive entry (shutdown).
  void RequestStop() { stop_ = true; }

  // Reads the records from the folder database's "deleted_files"; rows that
  // cannot be read or name no place in this archive are deleted.
  void LoadRecords(SyncDb& db);
  // Writes the changed records in hash order in one transaction; they count
  // as saved only once the transaction is committed. False on any failure
  // (the records stay changed for the next save).
  bool SaveChangedRecords(SyncDb& db);
  // One row: false when it is to be deleted (not a dictionary, no place in
  // this archive, no record made). A hash of another length or empty data is
  // passed over (true, nothing made). A loaded record is not marked changed.
  bool LoadRecord(const uint8_t* hash, size_t hash_length, const char* data, size_t length);

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // The path relative to the root of a full path below it (the path itself
  // when it lies elsewhere).
  qstring RelativeToRoot(const qstring& path) const;
  bool IsEnabled() const { return enabled_; }
  const qstring& GetArchivePath() const { return archive_path_; }
  const qstring& GetRoot() const { return root_; }

 private:
  bool EnsureArchiveFolders(const qstring& relative_path);
  qstring MakeVersionedName(const qstring& path);
  bool IsNameFree(const qstring& path);
  // Whether the archived file still has the record's time and size; `path`
  // empty: the record's own path.
  bool IsRecordIntact(const DeletedFile& record, const qstring& path);
  // The path relative to the archive of a full path inside it; false when it
  // lies outside.
  bool RelativeToArchive(const qstring& path, qstring* relative) const;
  // Destroys a record, leaving its node in place.
  void ReleaseRecord(DeletedFile* record);

  RecursiveMutex mutex_;
  std::map<Hash, DeletedFile*> records_;
  FilesTree tree_;
  qstring root_;
  qstring archive_path_;
  bool enabled_;
  bool prepared_ = false;
  uint32_t file_count_ = 0;
  int64_t total_size_ = 0;
  std::atomic<bool> stop_{false};
};

// Deletes the entry's file and then its leftovers; a failure other than a
// missing file gives false.
bool DeleteEntryFile(const SyncFileEntry& entry);
// Deletes the entry's placeholder, ".SyncOld", ".SyncPart" and ".SyncTemp"
// files; false at the first that exists and cannot be deleted.
bool DeleteEntryLeftovers(const SyncFileEntry& entry);
