// Where the data of an alternate stream is kept once it has arrived in a
// file of its own (a download's suffix file): as the attribute of the file it
// belongs to, where the volume keeps streams and takes the value, and
// otherwise as the stream's file under ".sync/Streams/", so that a value the
// file system refuses is kept instead of failing again and again.
#pragma once

#include "foundation/templates.h"

class FolderJournal;
class SyncFileEntry;

struct StreamStoreResult {
  bool stored = false;   // the data is in its place; the source is gone
  bool in_file = false;  // that place is the stream file
};

// Moves the data of `source` into the stream entry's place. Every path lies
// below `root` and is reached without following a link. The stream file is
// named by the data's hash, so one already there holds the same data and is
// kept (the source is deleted).
StreamStoreResult StoreStreamData(const qstring& root, const SyncFileEntry& stream, const qstring& source,
                                  bool streams_supported, FolderJournal* journal);
