// The storage paths of an entry (see EntryStoragePaths.h).
#include "files/EntryStoragePaths.h"

StoragePaths StoragePathsOf(const SyncFileEntry& entry) {
  StoragePaths p;
  p.root = entry.GetRootPath();
  p.entry = entry.GetPath();
  p.handle_kind = HANDLE_FILE;
  // The stream-in-file flag is checked first for any type that is not a file. Otherwise the entry
  // must be a stream. An unexpected type only triggers the assert and keeps the file handle.
  if (entry.GetType() != SyncFileEntry::kFile) {
    if (entry.HasFlag(SyncFileEntry::kStreamInFile)) {
      p.entry = entry.GetStreamFilePath();
    } else {
      qv_assert(entry.GetType() == SyncFileEntry::kStream);
      if (entry.GetType() == SyncFileEntry::kStream && entry.IsDownloaded()) p.handle_kind = HANDLE_STREAM;
    }
  }
  // The suffix copy lives at the entry's placeholder file path.
  p.suffix = entry.GetPlaceholderFilePath();
  p.part = entry.GetPartPath();
  p.temp = entry.GetTempPath();
  p.old = entry.GetOldPath();
  return p;
}
