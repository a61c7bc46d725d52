// The paths a transfer's file storage takes from its entry: the own file (or
// the file that holds a stream), the suffix copy, and the part, temporary and
// old files in ".sync", with the kind of handle that reaches the bytes.
#pragma once

#include "files/SyncFileEntry.h"
#include "transfer/FileStorage.h"

// A file gets a file handle on its path; a stream kept in a stream file a
// file handle on that file; another stream a stream handle once it is
// downloaded (a file handle on its path before). Any other type is reported
// and treated as a file.
StoragePaths StoragePathsOf(const SyncFileEntry& entry);
