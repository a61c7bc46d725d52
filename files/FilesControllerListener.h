// How a files controller, its strategy and its jobs tell the owning folder
// what happened to the folder's files. The folder implements it; a controller
// without a folder (before set-up, after shutdown) talks to the empty stub,
// so no call needs a null test. Every call is made with the core lock held.
#pragma once

#include <cstdint>

class SyncFileEntry;
class SyncPeer;

class FilesControllerListener {
 public:
  virtual void OnRootFolderMissing() = 0;
  virtual void OnLocalEntryAdded(SyncFileEntry* entry) = 0;
  virtual void OnLocalEntryChanged(SyncFileEntry* entry) = 0;
  virtual void OnLocalEntryRemoved(SyncFileEntry* entry) = 0;
  virtual void OnLocalEntryNoticed(SyncFileEntry* entry) = 0;
  virtual void OnLocalEntryRenamed(SyncFileEntry* entry, const char* old_logical_path) = 0;
  virtual void OnHavePiecesChanged(SyncFileEntry* entry) = 0;
  // With null: some file wants downloading.
  virtual void OnFileWantsDownload(SyncFileEntry* entry) = 0;
  virtual void OnFileReceived(SyncFileEntry* entry) = 0;
  // A finished download could not be put in place; `text` names the step
  // and the error. The completion that follows asks for downloads again.
  virtual void OnDownloadFailed(SyncFileEntry* entry, const char* text) = 0;
  // The disk work of an entry failed and the entry waits in error for the
  // retry; `text` names the step and the system's message ("cannot make the
  // link: Operation not permitted").
  virtual void OnEntryFailed(SyncFileEntry* entry, const char* text) = 0;
  // The entry no longer waits in error: its disk work was done, its path
  // changed on disk, or it left the tree.
  virtual void OnEntryRecovered(SyncFileEntry* entry) = 0;
  // The version a received file replaced was moved into the archive, to
  // `archived_path`.
  virtual void OnOldVersionArchived(SyncFileEntry* entry, const char* archived_path) = 0;
  virtual void OnConflictNameSet(SyncFileEntry* entry) = 0;
  virtual void OnRemoteEntryAdded(SyncFileEntry* entry) = 0;
  virtual void OnRemoteEntryChanged(SyncFileEntry* entry) = 0;
  virtual void OnRemoteEntryRemoved(SyncFileEntry* entry) = 0;
  virtual void OnRemoteEntrySeen(SyncFileEntry* entry) = 0;
  virtual void OnBusyBegin() = 0;
  virtual void OnBusyEnd() = 0;
  // A full scan of the folder (the first index above all) has ended, and
  // the controller has nothing left to do with what it found.
  virtual void OnFullScanFinished() = 0;
  virtual void OnTransferStateChanged(SyncFileEntry* entry, uint8_t state) = 0;
  virtual void OnEntryLocked(SyncFileEntry* entry, bool locked) = 0;
  virtual void OnInvalidatedCountChanged(int32_t count) = 0;
  // 0 when the folder recovered.
  virtual void OnFolderError(int32_t code) = 0;
  virtual void ConnectFilesToPeer(SyncPeer* peer) = 0;
  virtual void OnSelectiveModeChanged(bool selective, bool second_flag) = 0;

 protected:
  ~FilesControllerListener() = default;
};

// Every operation does nothing.
class FilesControllerListenerStub final : public FilesControllerListener {
 public:
  static FilesControllerListenerStub* Instance();

  void OnRootFolderMissing() override {}
  void OnLocalEntryAdded(SyncFileEntry*) override {}
  void OnLocalEntryChanged(SyncFileEntry*) override {}
  void OnLocalEntryRemoved(SyncFileEntry*) override {}
  void OnLocalEntryNoticed(SyncFileEntry*) override {}
  void OnLocalEntryRenamed(SyncFileEntry*, const char*) override {}
  void OnHavePiecesChanged(SyncFileEntry*) override {}
  void OnFileWantsDownload(SyncFileEntry*) override {}
  void OnFileReceived(SyncFileEntry*) override {}
  void OnDownloadFailed(SyncFileEntry*, const char*) override {}
  void OnEntryFailed(SyncFileEntry*, const char*) override {}
  void OnEntryRecovered(SyncFileEntry*) override {}
  void OnOldVersionArchived(SyncFileEntry*, const char*) override {}
  void OnConflictNameSet(SyncFileEntry*) override {}
  void OnRemoteEntryAdded(SyncFileEntry*) override {}
  void OnRemoteEntryChanged(SyncFileEntry*) override {}
  void OnRemoteEntryRemoved(SyncFileEntry*) override {}
  void OnRemoteEntrySeen(SyncFileEntry*) override {}
  void OnBusyBegin() override {}
  void OnBusyEnd() override {}
  void OnFullScanFinished() override {}
  void OnTransferStateChanged(SyncFileEntry*, uint8_t) override {}
  void OnEntryLocked(SyncFileEntry*, bool) override {}
  void OnInvalidatedCountChanged(int32_t) override {}
  void OnFolderError(int32_t) override {}
  void ConnectFilesToPeer(SyncPeer*) override {}
  void OnSelectiveModeChanged(bool, bool) override {}
};
