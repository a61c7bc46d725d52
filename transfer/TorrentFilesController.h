// What a transfer asks of the files controller that made it. The controller
// sits above the transfer layer and implements this; the transfer keeps it
// by shared reference (the metadata message by weak reference).
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/templates.h"

class FolderKey;
class TorrentEntry;
class TorrentEntryMessage;

// What the files controller noted, with the core lock held, of a file it
// gets ready to be downloaded; the rest is disk work that needs no lock.
class PreDownloadStep {
 public:
  virtual ~PreDownloadStep() = default;
  // Gets the file ready (it may come back from the archive; then
  // *all_pieces is set). 0, or the error number of the disk step that
  // failed.
  virtual int Finish(bool* all_pieces) = 0;
};

class TorrentFilesController {
 public:
  virtual ~TorrentFilesController() = default;

  virtual std::shared_ptr<FolderKey> GetFolderKey() const = 0;
  // Download progress is shown on the placeholder file.
  virtual bool GetPlaceholderProgress() const = 0;

  // ---- disk I/O thread ----
  // The first step of getting the file ready to be downloaded, called with
  // the core lock held (set-up jobs that run one after another take it once
  // for all of them); the step's Finish does the rest. Null when the file
  // cannot be got ready.
  virtual std::unique_ptr<PreDownloadStep> BeginPreDownload(const TorrentEntry& entry) = 0;
  // Moves a left-over old version of the entry into the archive.
  virtual void MoveOldEntry(const TorrentEntry& entry) = 0;

  // ---- any thread ----
  // Takes the message into the controller's job queue; it runs there on the
  // sync thread, unless its entry is gone by then.
  virtual void QueueEntryMessage(std::unique_ptr<TorrentEntryMessage> message) = 0;

  // ---- sync thread ----
  // Stores verified metadata in the folder database under the file hash.
  virtual void StoreTorrentMeta(const uint8_t file_hash[20], const Vector<uint8_t>& metadata) = 0;
};
