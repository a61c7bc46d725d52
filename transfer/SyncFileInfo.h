// The snapshot of one path that every file job takes before it decides
// anything: whether it exists with exactly this spelling, its kind, size,
// time, permissions, link target, streams and identity. Also the checks and
// the shortening of file names.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "foundation/templates.h"
#include "transfer/FileId.h"

// Entry types of a path (the same numbers as the handle types).
enum SyncEntryType : int {
  ENTRY_NONE = 0,
  ENTRY_FILE = 1,
  ENTRY_FOLDER = 2,
  ENTRY_SYMLINK = 3,
  ENTRY_EMPTY_FILE = 4,
  ENTRY_STREAM = 5,
};

class SyncFileInfo {
 public:
  struct Stream {
    qstring name;
    int64_t size = 0;
  };

  qstring path;
  qstring link_target;          // a symbolic link's target, empty otherwise
  int error = 0;                // of the look-up; 0 when the path was found
  std::vector<Stream> streams;  // filled by ListStreams only
  bool streams_listed = false;  // `streams` come from a listing since the last look-up
  struct stat status;           // all zero until the look-up succeeds

  SyncFileInfo();
  // Looks the path up at once: a Load right after it would only repeat the
  // system calls.
  explicit SyncFileInfo(const char* path);

  // Looks the path up again. A path whose spelling differs from the name on
  // disk in letter case counts as missing (error ENOENT).
  bool Load();
  // The same when the folder that holds the path was just looked up
  // (`folder_status`, as stat answers for it): the case check reuses it.
  bool Load(const struct stat& folder_status);

  // Found, or there but not examinable (an error other than ENOENT/ENOTDIR).
  bool Exists() const;
  bool IsFile() const;
  bool IsFolder() const;
  bool IsSymlink() const;
  int64_t GetSize() const { return static_cast<int64_t>(status.st_size); }
  int64_t GetModificationTime() const { return static_cast<int64_t>(status.st_mtim.tv_sec); }
  // When the entry itself last changed: content, attributes or a rename.
  int64_t GetStatusChangeTime() const { return static_cast<int64_t>(status.st_ctim.tv_sec); }
  FileId GetFileId() const { return FileId::FromStat(status); }
  bool IsExecutable() const { return (status.st_mode & 0111) != 0; }
  uint32_t GetAttributes() const { return 0; }
  // ENTRY_NONE on an error or an empty path; a folder, a file (ENTRY_EMPTY_FILE
  // when its size is 0), a link; ENTRY_NONE for any other kind.
  int GetEntryType() const;

  // Fills `streams` with the names and sizes of the path's streams of size > 0.
  // False (error set) when they cannot be listed; true when there are none.
  bool ListStreams();
  // The same without touching `error`: 0 or the listing's own error.
  int ReadStreams();

 private:
  bool Load(const struct stat* folder_status);
};

// The longest name (bytes) the local file systems hold.
constexpr size_t kMaxFileNameBytes = 255;
// What a name must leave room for: the suffix of the file beside the object
// while it downloads, or of its placeholder ("name" + an extension of up to
// 7 bytes).
constexpr size_t kCompanionSuffixBytes = 7;

// False for ".", ".." and any name that holds a "/".
bool IsValidFileName(const char* name);
// The local file system can hold the name, with its companion suffix.
bool IsFileNameLengthValid(const char* name);
// A name of at most 245 bytes, keeping the extension where it fits; cuts
// never split a UTF-8 character.
qstring ShortenFileName(const char* name);
// The name an object of this sync name gets on disk: the name itself where
// the file system can hold it, so that every device uses the same one, and
// only a longer name shortened.
qstring FileSystemName(const char* name);
