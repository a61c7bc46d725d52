// The user's requests in a selective folder, as entry messages: their work
// runs on the sync thread when the queue reaches them, and a message whose
// entry has gone is dropped before. With placeholders: select a file or
// folder for download, cancel a selected download, turn an entry back into
// its placeholder. Without placeholders: select an entry, which brings the
// folders down to it.
#pragma once

#include "files/EntryJob.h"

class SelectFileForDownloadMessage : public BaseEntryMessage {
 public:
  explicit SelectFileForDownloadMessage(SyncFileEntry* entry) : BaseEntryMessage(entry) {}
  const char* GetName() const override { return "SelectFileForDownloadMessage"; }
  void Execute(SyncFilesController* controller) override;

 private:
  // A placeholder folder brings its folders; its files stay placeholders.
  void SelectPlaceholder(SyncFilesController* controller, SyncFileEntry* entry);
  void SelectSubtree(SyncFilesController* controller, SyncFileEntry* entry);
};

class CancelDownloadingEntryMessage : public BaseEntryMessage {
 public:
  explicit CancelDownloadingEntryMessage(SyncFileEntry* entry) : BaseEntryMessage(entry) {}
  const char* GetName() const override { return "CancelDownloadingEntryMessage"; }
  void Execute(SyncFilesController* controller) override;
};

class CreatePlaceholderMessage : public BaseEntryMessage {
 public:
  explicit CreatePlaceholderMessage(SyncFileEntry* entry) : BaseEntryMessage(entry) {}
  const char* GetName() const override { return "CreatePlaceholderMessage"; }
  void Execute(SyncFilesController* controller) override;
};

class WebSelectForDownloadMessage : public BaseEntryMessage {
 public:
  explicit WebSelectForDownloadMessage(SyncFileEntry* entry) : BaseEntryMessage(entry) {}
  const char* GetName() const override { return "WebSelectForDownloadMessage"; }
  void Execute(SyncFilesController* controller) override;
};
